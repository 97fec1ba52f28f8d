// Stands in for the game in the launcher's tests on Windows, where Play starts the game's
// executable itself. It writes "<its own path>|<its working folder>" and a line break to
// the file named by ASHFEN_FAKE_GAME_REPORT, through a temporary file and a rename, so a
// test never reads half a line, then ends with the code in ASHFEN_FAKE_GAME_EXIT (0 without
// it). Plain Win32 and no C++ runtime: the file is published on
// the fake host and downloaded by every test that uses it, so it stays small.

#include <windows.h>

namespace {

bool appendUtf8(char* out, int size, int* used, const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out + *used, size - *used, nullptr, nullptr);
  if (n <= 0) return false;
  *used += n - 1;  // without the terminating NUL
  return true;
}

}  // namespace

int main() {
  wchar_t report[MAX_PATH * 2], exe[MAX_PATH * 2], cwd[MAX_PATH * 2], tmp[MAX_PATH * 2 + 8];
  if (GetEnvironmentVariableW(L"ASHFEN_FAKE_GAME_REPORT", report, MAX_PATH * 2) == 0) return 2;
  if (GetModuleFileNameW(nullptr, exe, MAX_PATH * 2) == 0) return 3;
  if (GetCurrentDirectoryW(MAX_PATH * 2, cwd) == 0) return 4;

  char line[MAX_PATH * 16];
  int used = 0;
  if (!appendUtf8(line, sizeof line, &used, exe) || !appendUtf8(line, sizeof line, &used, L"|") ||
      !appendUtf8(line, sizeof line, &used, cwd) || !appendUtf8(line, sizeof line, &used, L"\n")) {
    return 5;
  }

  lstrcpyW(tmp, report);
  lstrcatW(tmp, L".tmp");
  HANDLE f =
      CreateFileW(tmp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 6;
  DWORD written = 0;
  BOOL ok = WriteFile(f, line, static_cast<DWORD>(used), &written, nullptr);
  CloseHandle(f);
  if (!ok || written != static_cast<DWORD>(used)) return 7;
  if (!MoveFileExW(tmp, report, MOVEFILE_REPLACE_EXISTING)) return 8;
  // A game that fails at once, for the launcher's watch of an early end.
  wchar_t code[16];
  DWORD n = GetEnvironmentVariableW(L"ASHFEN_FAKE_GAME_EXIT", code, 16);
  if (n == 0 || n >= 16) return 0;
  int value = 0;
  for (const wchar_t* c = code; *c >= L'0' && *c <= L'9'; ++c) value = value * 10 + (*c - L'0');
  return value;
}
