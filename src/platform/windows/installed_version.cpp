#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace platform {

namespace {

// An open registry key, closed with its scope.
class Key {
 public:
  explicit Key(const std::wstring& path) {
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &h_) !=
        ERROR_SUCCESS) {
      h_ = nullptr;
    }
  }
  ~Key() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool open() const { return h_ != nullptr; }

  // A text value; empty when it is missing or not text.
  std::wstring Text(const wchar_t* name) const {
    DWORD bytes = 0;
    if (::RegGetValueW(h_, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        bytes == 0) {
      return {};
    }
    std::wstring out(bytes / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(h_, nullptr, name, RRF_RT_REG_SZ, nullptr, out.data(), &bytes) !=
        ERROR_SUCCESS) {
      return {};
    }
    out.resize(wcsnlen(out.c_str(), out.size()));
    return out;
  }

  void SetText(const wchar_t* name, const std::wstring& value) const {
    ::RegSetValueExW(h_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

 private:
  HKEY h_ = nullptr;
};

// Folder names as Windows compares them: without regard to case, a closing backslash or
// none.
bool sameFolder(std::wstring a, std::wstring b) {
  while (!a.empty() && (a.back() == L'\\' || a.back() == L'/')) a.pop_back();
  while (!b.empty() && (b.back() == L'\\' || b.back() == L'/')) b.pop_back();
  return !a.empty() && ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

void NoteInstalledVersion(std::string_view uninstallKey, std::string_view version) {
  Key key(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + win::Widen(uninstallKey));
  if (!key.open()) return;
  // Another copy of the launcher (an unpacked zip, say) must not speak for the installed one.
  if (!sameFolder(key.Text(L"InstallLocation"), ExeDir().wstring())) return;
  const std::wstring wanted = win::Widen(version);
  if (key.Text(L"DisplayVersion") != wanted) key.SetText(L"DisplayVersion", wanted);
}

}  // namespace platform
