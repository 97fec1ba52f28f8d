// The demo's game: a small Windows program published as the demo client's
// "Ashfen-Rook.exe", so that Play in the demo starts something a player can see (under Wine
// as on Windows). A window titled as the game shows the realm list it read from its working
// folder (the game folder, where the launcher starts it) and closes after a few seconds or
// on a click. The text it shows also goes to standard output, for the test.
//
// Environment: ASHFEN_DEMO_GAME_SECONDS, how long the window stays (default 5).

#include <windows.h>

#include <string>

namespace {

constexpr UINT_PTR kCloseTimer = 1;

std::wstring Widen(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string ReadSmall(const std::wstring& path) {
  HANDLE f =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  char buf[4096];
  DWORD got = 0;
  std::string out;
  if (ReadFile(f, buf, sizeof buf, &got, nullptr)) out.assign(buf, got);
  CloseHandle(f);
  return out;
}

// The realm list of the first locale folder that has one ("Data/ruRU/realmlist.wtf").
std::string RealmList() {
  WIN32_FIND_DATAW d{};
  HANDLE h = FindFirstFileW(L"Data\\*", &d);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string found;
  do {
    std::wstring name = d.cFileName;
    if (name.size() != 4 || (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    found = ReadSmall(L"Data\\" + name + L"\\realmlist.wtf");
  } while (found.empty() && FindNextFileW(h, &d));
  FindClose(h);
  return found;
}

std::wstring g_text;

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r;
      GetClientRect(hwnd, &r);
      InflateRect(&r, -24, -24);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, RGB(232, 220, 200));
      DrawTextW(dc, g_text.c_str(), -1, &r, DT_LEFT | DT_WORDBREAK);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_LBUTTONUP:
    case WM_TIMER: DestroyWindow(hwnd); return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  std::string realm = RealmList();
  std::string shown = "Ashfen-Rook (демонстрация)\r\n\r\nСписок серверов:\r\n" +
                      (realm.empty() ? std::string("(не найден)\r\n") : realm) +
                      "\r\nОкно закроется само или по щелчку.\r\n";
  g_text = Widen(shown);
  if (HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE); out != nullptr && out != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(out, shown.data(), static_cast<DWORD>(shown.size()), &written, nullptr);
  }

  wchar_t secondsText[16] = L"";
  UINT seconds = 5;
  if (GetEnvironmentVariableW(L"ASHFEN_DEMO_GAME_SECONDS", secondsText, 16) > 0)
    seconds = static_cast<UINT>(_wtoi(secondsText));

  WNDCLASSW wc{};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  wc.hbrBackground = CreateSolidBrush(RGB(10, 5, 4));
  wc.lpszClassName = L"AshfenRookDemoGame";
  if (!RegisterClassW(&wc)) return 1;
  HWND hwnd = CreateWindowW(wc.lpszClassName, L"Ashfen-Rook", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                            CW_USEDEFAULT, 640, 360, nullptr, nullptr, instance, nullptr);
  if (hwnd == nullptr) return 1;
  ShowWindow(hwnd, show);
  SetTimer(hwnd, kCloseTimer, seconds * 1000, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
