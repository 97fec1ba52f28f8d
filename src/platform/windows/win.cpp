/*
 * Converts text, paths, error codes and user identity between the program's own forms and those of
 * Win32. A failed call's code goes through OpError to ErrorCode, whose category asks the system
 * for the text and passes it through Narrow. Identity runs from a process to its token to a SID
 * string: ProcessIsOurUser compares two such strings, and OwnerOnly::Make writes one into an
 * access list. The category object is the one piece of state that outlives a call.
 */
#include "platform/windows/win.h"

#include <sddl.h>

#include <vector>

#include "base/fs.h"

namespace platform::win {

namespace fs = std::filesystem;

std::wstring Widen(std::string_view utf8) {
  // The system call treats a zero length as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // The first call only measures. With an explicit length the count includes no terminator, so the
  // string gets exactly n units: two Cyrillic letters are 4 bytes in and n is 2.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring SystemPath(const fs::path& path) {
  const std::wstring& raw = path.native();
  // 248: folders must leave room for an 8.3 name below the 260 limit.
  constexpr size_t shortEnough = 248;
  // An absolute path of 247 characters passes as it is, one of 248 goes on. A path that already
  // has the prefix is left alone, so it never gets a second one.
  if (raw.size() < shortEnough || !path.is_absolute() || raw.starts_with(L"\\\\?\\")) return raw;
  std::wstring clean = path.lexically_normal().make_preferred().native();
  // A network path needs its own form: "\\server\share" becomes "\\?\UNC\server\share", with
  // substr(2) dropping the two leading backslashes.
  if (clean.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + clean.substr(2);
  return L"\\\\?\\" + clean;
}

namespace {

class Utf8SystemCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }

  std::string message(int code) const override {
    wchar_t* text = nullptr;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // A code the system has no text for ends here. The cast back to DWORD keeps codes with the top
    // bit set from printing as negative numbers.
    if (n == 0 || text == nullptr) return "error " + std::to_string(static_cast<DWORD>(code));
    std::unique_ptr<void, LocalFreeDeleter> owner(text);
    return Narrow(std::wstring_view(text, n));
  }

  // The standard library's table maps ERROR_ACCESS_DENIED, the sharing and lock violations
  // and the disk-full codes to the errno conditions that base's error kinds are chosen by.
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

}  // namespace

std::error_code ErrorCode(DWORD code) {
  // An error_code holds only a pointer to its category and categories compare by address, so a
  // single static object must serve every code.
  static const Utf8SystemCategory category;
  return std::error_code(static_cast<int>(code), category);
}

base::Error OpError(std::string_view op, DWORD code) {
  return base::SystemError(fmt::format("{}: {}", op, base::SystemReason(ErrorCode(code))),
                           ErrorCode(code));
}

namespace {

// The user SID of a token, as text.
base::Result<std::wstring> tokenUserSid(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The SID lies in this same buffer, behind the TOKEN_USER that points to it, so the buffer must
  // live until the text is made. If sizing gave 0, the second call reports the error.
  std::vector<unsigned char> buf(size == 0 ? sizeof(TOKEN_USER) : size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &size)) {
    return OpError("token user", ::GetLastError());
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return OpError("token user", ::GetLastError());
  }
  std::unique_ptr<void, LocalFreeDeleter> owner(text);
  return std::wstring(text);
}

base::Result<std::wstring> processUserSid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) {
    return OpError("process token", ::GetLastError());
  }
  Handle token(raw);
  return tokenUserSid(token.get());
}

}  // namespace

base::Result<std::wstring> CurrentUserSid() { return processUserSid(::GetCurrentProcess()); }

bool ProcessIsOurUser(DWORD pid) {
  if (pid == ::GetCurrentProcessId()) return true;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  auto theirs = processUserSid(process.get());
  auto ours = CurrentUserSid();
  // Both results are checked before either is read: two failed lookups must not count as a match.
  return theirs.ok() && ours.ok() && *theirs == *ours;
}

base::Result<OwnerOnly> OwnerOnly::Make() {
  auto sid = CurrentUserSid();
  if (!sid.ok()) return sid.error();
  // P: protected, so the parent folder's entries are not inherited; GA: generic all.
  std::wstring sddl = L"D:P(A;;GA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return OpError("security descriptor", ::GetLastError());
  }
  OwnerOnly o;
  // sa_ points at the heap block that descriptor_ owns. Moving the object moves the ownership but
  // not the block, so the pointer in sa_ stays right.
  o.descriptor_.reset(sd);
  o.sa_.nLength = sizeof(o.sa_);
  o.sa_.lpSecurityDescriptor = sd;
  o.sa_.bInheritHandle = FALSE;
  return o;
}

}  // namespace platform::win
