/*
 * Shows a small fixed-size window with a line of text and a progress bar, and reports the user's
 * wish to close it without closing by itself. Create builds the window and both child controls, or
 * returns an error and lets the half-built object clean up after itself. The window keeps a raw
 * pointer to its InstallerWindow, through which proc reaches the close callback and the background
 * brush. SetText and SetProgress then update the controls until the destructor takes the window
 * down.
 */
#include "shell/windows/installer_window.h"

#include <commctrl.h>

#include "shell/windows/wide.h"

namespace shell::win {

namespace {

constexpr wchar_t className[] = L"AshfenRookRuntimeSetup";
constexpr int width = 460, height = 150, margin = 20;

// The layout is written for 96 dpi; at 144 dpi a width of 460 becomes 690.
int scaled(int px, int dpi) { return MulDiv(px, dpi, 96); }

}  // namespace

LRESULT CALLBACK InstallerWindow::proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  // Still null for messages that arrive before WM_NCCREATE, such as WM_GETMINMAXINFO, hence the
  // checks on self below.
  auto* self = reinterpret_cast<InstallerWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  switch (msg) {
    case WM_CLOSE:
      // The owner decides when the window goes: an installer already running is let finish.
      if (self != nullptr && self->onClose_) self->onClose_();
      // Not passed on to DefWindowProcW, which would destroy the window and leave hwnd_ pointing
      // at nothing.
      return 0;
    case WM_CTLCOLORSTATIC:
      if (self != nullptr && self->background_ != nullptr) {
        SetBkMode(reinterpret_cast<HDC>(w), TRANSPARENT);
        // The label paints its background with the returned brush, so it blends into the window.
        return reinterpret_cast<LRESULT>(self->background_);
      }
      break;
    default: break;
  }
  return DefWindowProcW(h, msg, w, l);
}

base::Result<std::unique_ptr<InstallerWindow>> InstallerWindow::Create(
    std::function<void()> onClose) {
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);
  std::unique_ptr<InstallerWindow> win(new InstallerWindow());
  win->onClose_ = std::move(onClose);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  // A system brush, owned by Windows: the destructor must not delete it.
  win->background_ = GetSysColorBrush(COLOR_WINDOW);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = win->background_;
  wc.lpszClassName = className;
  // Registered once per process: a second window in the same run finds the class there.
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return base::Errorf("окно установки: не удалось зарегистрировать класс (код {})",
                        GetLastError());
  }

  HDC screen = GetDC(nullptr);
  int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
  RECT frame{0, 0, scaled(width, dpi), scaled(height, dpi)};
  // Grows the wanted client area to the outer size with caption and border, which is what
  // CreateWindowExW takes.
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  int w = frame.right - frame.left, h = frame.bottom - frame.top;
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  // Leaves out the taskbar; if the call fails, work keeps the full screen size set above.
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  int x = work.left + ((work.right - work.left) - w) / 2;
  int y = work.top + ((work.bottom - work.top) - h) / 2;

  // The last argument comes back as lpCreateParams in WM_NCCREATE. The object lives on the heap,
  // so the address stays valid when the unique_ptr is moved to the caller.
  win->hwnd_ = CreateWindowExW(0, className, L"Ashfen-Rook", style, x, y, w, h, nullptr, nullptr,
                               instance, win.get());
  if (win->hwnd_ == nullptr) {
    return base::Errorf("окно установки: не удалось создать окно (код {})", GetLastError());
  }
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
    // A negative height asks for the character height without internal leading: -26 at 192 dpi.
    metrics.lfMessageFont.lfHeight = -scaled(13, dpi);
    win->font_ = CreateFontIndirectW(&metrics.lfMessageFont);
  }
  int m = scaled(margin, dpi);
  int inner = scaled(width, dpi) - 2 * m;
  win->label_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT, m, m, inner,
                                scaled(60, dpi), win->hwnd_, nullptr, instance, nullptr);
  // At 96 dpi the bar starts at 150 - 20 - 22 = 108, below the label, which ends at 20 + 60 = 80.
  win->bar_ = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE | PBS_SMOOTH, m,
                              scaled(height - margin - 22, dpi), inner, scaled(22, dpi), win->hwnd_,
                              nullptr, instance, nullptr);
  if (win->label_ == nullptr || win->bar_ == nullptr) {
    return base::Errorf("окно установки: не удалось создать окно (код {})", GetLastError());
  }
  if (win->font_ != nullptr) {
    SendMessageW(win->label_, WM_SETFONT, reinterpret_cast<WPARAM>(win->font_), FALSE);
  }
  SendMessageW(win->bar_, PBM_SETRANGE32, 0, 100);
  ShowWindow(win->hwnd_, SW_SHOWNORMAL);
  UpdateWindow(win->hwnd_);
  return win;
}

// Destroying the window takes its child controls along, so the label has stopped using the font
// before it is deleted. proc may still run during DestroyWindow, while the members are alive.
InstallerWindow::~InstallerWindow() {
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  if (font_ != nullptr) DeleteObject(font_);
}

void InstallerWindow::SetText(const std::string& text) {
  SetWindowTextW(label_, Widen(text).c_str());
}

void InstallerWindow::SetProgress(int64_t done, int64_t total) {
  bool unknown = total <= 0;
  // Switches mode only on a change, so repeated calls with an unknown total don't restart the
  // animation.
  if (unknown != marquee_) {
    LONG_PTR style = GetWindowLongPtrW(bar_, GWL_STYLE);
    style = unknown ? (style | PBS_MARQUEE) : (style & ~static_cast<LONG_PTR>(PBS_MARQUEE));
    SetWindowLongPtrW(bar_, GWL_STYLE, style);
    // The style bit has to be in place before this message, which starts or stops the animation
    // with a step every 30 ms.
    SendMessageW(bar_, PBM_SETMARQUEE, unknown ? TRUE : FALSE, 30);
    marquee_ = unknown;
  }
  if (!unknown) {
    int64_t clamped = done < 0 ? 0 : (done > total ? total : done);
    // Multiplies before dividing, as done / total alone would be 0 until the end: 150 of 200 gives
    // 75, and 300 of 200 is clamped to 100.
    SendMessageW(bar_, PBM_SETPOS, static_cast<WPARAM>(clamped * 100 / total), 0);
  }
}

// Reads back from the control itself, at most 511 characters.
std::string InstallerWindow::text() const {
  wchar_t buf[512] = {};
  int n = GetWindowTextW(label_, buf, 512);
  return Narrow(std::wstring_view(buf, static_cast<size_t>(n)));
}

// Returns -1 while the total is unknown, otherwise the bar's position from 0 to 100.
int InstallerWindow::percent() const {
  if (marquee_) return -1;
  return static_cast<int>(SendMessageW(bar_, PBM_GETPOS, 0, 0));
}

}  // namespace shell::win
