// Process on Windows: CreateProcessW with inherited pipe and file handles. Each child gets a
// console of its own without a window, so that Ctrl-C can reach it alone: the test joins that
// console for the moment it sends the event.

#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/windows/command_line.h"
#include "support/process.h"

namespace test {

namespace {

int msLeft(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The exit code Kill gives, told apart from a program's own by killed_.
constexpr UINT kKilledCode = 137;

BOOL WINAPI ignoreInterrupts(DWORD type) {
  return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
}

// Ctrl-C is sent to everything on a console, the sender included: the test lives through it.
void surviveInterrupts() {
  static const bool done = SetConsoleCtrlHandler(ignoreInterrupts, TRUE);
  (void)done;
}

// The environment block of the test with env's variables set (names compare as Windows
// compares them, without case).
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::pair<std::wstring, std::wstring>> set;
  for (const auto& [k, v] : env) set.emplace_back(Wide(k), Wide(v));
  std::wstring block;
  wchar_t* all = GetEnvironmentStringsW();
  for (const wchar_t* e = all; *e != L'\0'; e += wcslen(e) + 1) {
    std::wstring_view kv(e);
    // Entries such as "=C:=C:\\dir" keep the first "=" in their name.
    std::wstring_view key = kv.substr(0, kv.find(L'=', 1));
    bool replaced = false;
    for (const auto& [k, v] : set) {
      replaced = replaced || CompareStringOrdinal(k.data(), static_cast<int>(k.size()), key.data(),
                                                  static_cast<int>(key.size()), TRUE) == CSTR_EQUAL;
    }
    if (!replaced) block.append(kv).push_back(L'\0');
  }
  FreeEnvironmentStringsW(all);
  for (const auto& [k, v] : set) block.append(k).append(L"=").append(v).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

HANDLE openInheritable(const std::filesystem::path& p, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return CreateFileW(p.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A pipe whose child end (read for its input, write for its output) is inherited.
bool makePipe(HANDLE* parentEnd, HANDLE* childEnd, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  *parentEnd = childReads ? w : r;
  *childEnd = childReads ? r : w;
  SetHandleInformation(*parentEnd, HANDLE_FLAG_INHERIT, 0);
  return true;
}

void closeHandle(HANDLE h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace

std::unique_ptr<Process> Process::Start(const Setup& setup, const Files& files) {
  if (setup.argv.empty()) return nullptr;
  surviveInterrupts();
  HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
  HANDLE parentIn = nullptr, parentOut = nullptr;
  auto closeChildEnds = [&] {
    closeHandle(childIn);
    closeHandle(childOut);
    closeHandle(childErr);
  };
  auto fail = [&] {
    closeChildEnds();
    closeHandle(parentIn);
    closeHandle(parentOut);
    return nullptr;
  };
  if (setup.pipeStdin) {
    if (!makePipe(&parentIn, &childIn, true)) return fail();
  } else {
    childIn = openInheritable("NUL", false);
  }
  if (setup.pipeStdout) {
    if (!makePipe(&parentOut, &childOut, false)) return fail();
  } else if (!files.out.empty()) {
    childOut = openInheritable(files.out, true);
  } else {
    HANDLE own = GetStdHandle(STD_OUTPUT_HANDLE);
    DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &childOut, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  }
  if (!files.err.empty()) {
    childErr = openInheritable(files.err, true);
  } else {
    HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
    DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &childErr, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  }
  if (childIn == INVALID_HANDLE_VALUE || childOut == INVALID_HANDLE_VALUE ||
      childErr == INVALID_HANDLE_VALUE) {
    return fail();
  }

  std::vector<std::string> args(setup.argv.begin() + 1, setup.argv.end());
  std::wstring line = Wide(platform::win::CommandLine(setup.argv[0], args));
  std::wstring env = environmentBlock(setup.env);
  std::wstring cwd = setup.cwd.empty() ? std::wstring() : setup.cwd.wstring();
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = childIn;
  si.hStdOutput = childOut;
  si.hStdError = childErr;
  PROCESS_INFORMATION pi{};
  // Not a process group of its own: Windows turns Ctrl-C off for one, and Wine sends no
  // Ctrl-Break. A console of its own instead, without a window: a console window brings up
  // Wine's desktop process, and the test that first did so took some 20 s longer to end.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(),
                      cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
    return fail();
  }
  closeChildEnds();
  CloseHandle(pi.hThread);
  auto p = std::unique_ptr<Process>(new Process());
  p->pid_ = static_cast<int>(pi.dwProcessId);
  p->process_ = pi.hProcess;
  p->in_ = parentIn;
  p->out_ = parentOut;
  return p;
}

Process::~Process() {
  closeHandle(static_cast<HANDLE>(in_));
  if (!status_) {
    TerminateProcess(static_cast<HANDLE>(process_), kKilledCode);
    WaitForSingleObject(static_cast<HANDLE>(process_), 10000);
  }
  closeHandle(static_cast<HANDLE>(out_));
  closeHandle(static_cast<HANDLE>(process_));
}

void Process::Kill() {
  if (!status_ && TerminateProcess(static_cast<HANDLE>(process_), kKilledCode)) killed_ = true;
}

bool Process::Interrupt() {
  if (status_) return false;
  // One console at a time per process: the test leaves whatever it has for the child's, and
  // goes back to the one it was run in (its output is no console under ctest).
  static std::mutex mu;
  std::lock_guard lock(mu);
  DWORD mode = 0;
  const bool ownConsole = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  FreeConsole();
  const bool sent =
      AttachConsole(static_cast<DWORD>(pid_)) && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  FreeConsole();
  if (ownConsole) AttachConsole(ATTACH_PARENT_PROCESS);
  return sent;
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const DWORD ms = static_cast<DWORD>(limit.count() < 0 ? 0 : limit.count());
  if (WaitForSingleObject(static_cast<HANDLE>(process_), ms) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(static_cast<HANDLE>(process_), &code)) return std::nullopt;
  status_ = killed_ && code == kKilledCode ? -1 : static_cast<int>(code);
  return status_;
}

bool Process::WriteLine(std::string_view line) {
  std::string data(line);
  data += '\n';
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!WriteFile(static_cast<HANDLE>(in_), data.data() + done,
                   static_cast<DWORD>(data.size() - done), &n, nullptr) ||
        n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // An anonymous pipe has no waiting with a time limit: look, then read what is there.
    DWORD avail = 0;
    if (!PeekNamedPipe(static_cast<HANDLE>(out_), nullptr, 0, nullptr, &avail, nullptr)) {
      return std::nullopt;  // the child's end is closed and everything read
    }
    if (avail == 0) {
      if (msLeft(until) == 0) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    char buf[4096];
    DWORD n = 0;
    if (!ReadFile(static_cast<HANDLE>(out_), buf, avail < sizeof(buf) ? avail : sizeof(buf), &n,
                  nullptr) ||
        n == 0) {
      return std::nullopt;
    }
    buffered_.append(buf, n);
  }
}

}  // namespace test
