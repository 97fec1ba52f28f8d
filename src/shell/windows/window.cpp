#include "shell/windows/window.h"

#include <dwmapi.h>

#include "shell/windows/wide.h"

namespace shell::win {

namespace {

// Not in every SDK's headers. 20 since Windows 10 20H1; 19 on the builds before it.
constexpr DWORD dwmUseImmersiveDarkMode = 20;
constexpr DWORD dwmUseImmersiveDarkModeOld = 19;

// The icon the resource script gives the executable.
constexpr WORD appIconId = 1;

LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* st = reinterpret_cast<Shell::State*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (st == nullptr) return DefWindowProcW(h, msg, w, l);

  switch (msg) {
    case runPostedMessage: RunPosted(*st); return 0;
    case WM_CLOSE:
      // The window stays until Run has run the shutdown hook; it is hidden meanwhile.
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      if (st->controller && w != SIZE_MINIMIZED) {
        RECT rc;
        GetClientRect(h, &rc);
        st->controller->put_Bounds(rc);
      }
      return 0;
    case WM_MOVE:
      // Lets the web view place its pop-ups (select lists, tooltips) at the new position.
      if (st->controller) st->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      // The keyboard belongs to the page; the frame itself has nothing to type into.
      if (st->controller) st->controller->MoveFocus(wv2::kMoveFocusProgrammatic);
      return 0;
    case WM_DPICHANGED: {
      const RECT* rc = reinterpret_cast<const RECT*>(l);
      SetWindowPos(h, nullptr, rc->left, rc->top, rc->right - rc->left, rc->bottom - rc->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default: break;
  }
  return DefWindowProcW(h, msg, w, l);
}

int systemDpi() {
  HDC screen = GetDC(nullptr);
  int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

RECT primaryWorkArea() {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  HMONITOR m = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  if (m != nullptr && GetMonitorInfoW(m, &info)) return info.rcWork;
  return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

void applyDarkTheme(HWND h) {
  BOOL on = TRUE;
  if (FAILED(DwmSetWindowAttribute(h, dwmUseImmersiveDarkMode, &on, sizeof(on)))) {
    DwmSetWindowAttribute(h, dwmUseImmersiveDarkModeOld, &on, sizeof(on));
  }
}

}  // namespace

void EnableDpiAwareness() {
  // Looked up at run time: the per-monitor call exists only since Windows 10 1703.
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  auto setContext = reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(
      user32 != nullptr ? GetProcAddress(user32, "SetProcessDpiAwarenessContext") : nullptr));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (setContext != nullptr && setContext(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) {
    return;
  }
  SetProcessDPIAware();
}

base::Result<std::unique_ptr<Window>> Window::Create(Shell::State* st) {
  const Options& o = st->opt;
  std::unique_ptr<Window> win(new Window());
  HINSTANCE instance = GetModuleHandleW(nullptr);

  win->className_ = Widen(o.appId.empty() ? "ashfen-shell" : o.appId);
  win->background_ = CreateSolidBrush(RGB(o.background.r, o.background.g, o.background.b));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  // The taskbar and Alt+Tab show this; without the resource Windows' default icon stays.
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(appIconId));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(appIconId), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), 0));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  // Painted until the web view has its first frame, so the window never flashes white.
  wc.hbrBackground = win->background_;
  wc.lpszClassName = win->className_.c_str();
  if (RegisterClassExW(&wc) == 0) {
    DWORD code = GetLastError();
    DeleteObject(win->background_);
    win->background_ = nullptr;
    win->className_.clear();
    return base::Errorf("окно: не удалось зарегистрировать класс окна (код {})", code);
  }

  DWORD style = WS_CLIPCHILDREN;
  if (o.frameless) {
    // No caption or border: the page draws its own title bar. The minimise box lets the
    // taskbar button minimise and restore the window.
    style |= WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU;
  } else {
    style |= WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    if (o.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  }
  int dpi = systemDpi();
  RECT frame{0, 0, MulDiv(o.width, dpi, 96), MulDiv(o.height, dpi, 96)};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  int w = frame.right - frame.left;
  int h = frame.bottom - frame.top;
  RECT work = primaryWorkArea();
  int x = work.left + ((work.right - work.left) - w) / 2;
  int y = work.top + ((work.bottom - work.top) - h) / 2;

  win->hwnd_ = CreateWindowExW(0, win->className_.c_str(), Widen(o.title).c_str(), style, x, y, w,
                               h, nullptr, nullptr, instance, st);
  if (win->hwnd_ == nullptr) {
    return base::Errorf("окно: не удалось создать окно (код {})", GetLastError());
  }
  if (o.darkTheme) applyDarkTheme(win->hwnd_);
  return win;
}

Window::~Window() {
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  if (!className_.empty()) UnregisterClassW(className_.c_str(), GetModuleHandleW(nullptr));
  if (background_ != nullptr) DeleteObject(background_);
}

void BeginDrag(HWND window) {
  int primary = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
  if ((GetAsyncKeyState(primary) & 0x8000) == 0) return;
  POINT at;
  GetCursorPos(&at);
  // The page's view holds the mouse while the button is down; the move loop needs it.
  ReleaseCapture();
  SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y));
}

}  // namespace shell::win
