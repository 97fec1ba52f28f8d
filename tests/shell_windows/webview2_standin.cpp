// A stand-in for WebView2Loader.dll, for running the real launcher under Wine, where no
// WebView2 runtime exists. It implements the interfaces the shell uses, written from their
// published definitions as src/shell/windows/webview2.h is, and instead of showing a page it
// drives the shell the way the page would:
//  - fetches every file of the page folder through the shell's resource handler and
//    compares the bytes, type and status with the files on disk;
//  - tries a foreign navigation, a new window and a call from a foreign origin, which the
//    shell must refuse;
//  - calls the bound methods GetInfo, GetNews and Start through web messages,
//    checks their answers and the state and progress events up to "ready";
//  - checks the window's size, style, title and the view's bounds;
//  - on commands from the test (a file it polls) minimises through the page's method,
//    watches the window come back when a second start hands over, asks for the news while
//    the test keeps them from coming ("news", a call left hanging), and closes the window
//    as the taskbar does.
// Everything it sees goes into a report file, one line each: "ok ...", "FAIL ...", or
// "milestone NAME" at the points the test waits for.
//
// Environment: ASHFEN_STANDIN_REPORT (report file), ASHFEN_STANDIN_COMMAND (command file),
// ASHFEN_STANDIN_PAGE (the page folder on disk), ASHFEN_STANDIN_GAME_DIR (the game folder the
// settings must name), optionally ASHFEN_STANDIN_UPDATED_REPORT (the report of a launcher
// started by a self-update), all Windows paths.

#include <objidl.h>
#include <shlwapi.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/windows/com_ptr.h"
#include "shell/windows/webview2.h"

// COM objects end through Release; see webview2.h.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

namespace wv2 = shell::wv2;
using shell::win::ComPtr;
using Json = nlohmann::json;

// UTF-16 to UTF-8 in two passes: the first asks for the length, the second fills a string of that
// size. The explicit length keeps a closing NUL out of the result. Empty input returns early
// because the API treats a length of zero as an error.
std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The way back from UTF-8 to UTF-16, with the same two passes and the same early return for empty
// input.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Gives an empty string when the variable is unset, empty or too long, so callers can't tell these
// apart.
std::wstring env(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  // On success n leaves out the closing NUL; when the buffer is too small it is the size needed,
  // NUL included. A value of 4095 characters therefore still fits, and one of 4096 reports 4097
  // and is dropped.
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

// Strings handed out through LPWSTR out-parameters belong to the caller, who frees them
// with CoTaskMemFree.
HRESULT coTaskString(const std::wstring& s, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  // The closing NUL is copied too: "abc" takes four wide characters, 8 bytes on Windows.
  size_t bytes = (s.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr) return E_OUTOFMEMORY;
  memcpy(*out, s.c_str(), bytes);
  return S_OK;
}

// The flag tells an empty file from one that couldn't be opened, since both return an empty
// string. tick() uses it to see whether a command file exists.
std::string readFile(const std::wstring& path, bool* ok) {
  *ok = false;
  // Sharing is for reading alone, so the open fails while a writer still has the file open. For
  // the command file this means that tick() finds nothing and looks again at the next timer
  // message.
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(h);
  *ok = true;
  return out;
}

std::string readStream(IStream* s) {
  std::string out;
  if (s == nullptr) return out;
  LARGE_INTEGER zero{};
  // The stream may be handed over with its position at the end of what was just written, so it is
  // rewound before reading.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  char buf[65536];
  ULONG got = 0;
  while (SUCCEEDED(s->Read(buf, sizeof buf, &got)) && got > 0) out.append(buf, got);
  return out;
}

// Every file under dir, as "/"-separated paths relative to it.
void listFiles(const std::wstring& dir, const std::string& prefix, std::vector<std::string>& out) {
  // Works depth first and appends to out, so one vector collects the whole tree. A folder that
  // can't be opened adds nothing, and loadPage() reports an empty list as a failure.
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = fd.cFileName;
    // These two entries are the folder itself and its parent; following them would make the
    // recursion endless.
    if (name == L"." || name == L"..") continue;
    std::string rel = prefix + narrow(name);
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // The disk path grows with a backslash and the relative name with a slash: for the folder
      // "img", a file logo.png is listed as "img/logo.png", ready to be put behind the page's
      // origin.
      listFiles(dir + L"\\" + name, rel + "/", out);
    } else {
      out.push_back(rel);
    }
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

// Whether this launcher was started by a self-update of the one before it.
bool startedByUpdate() { return wcsstr(GetCommandLineW(), L" --updated") != nullptr; }

// For a launcher started by a self-update: whether the process named after "--wait-pid"
// has ended (or is gone altogether). Its window must not open before then.
bool predecessorEnded() {
  const wchar_t* at = wcsstr(GetCommandLineW(), L"--wait-pid ");
  // Without the argument there is no process to ask about, and the check that uses this answer
  // fails.
  if (at == nullptr) return false;
  // The number ends at the first character that is not a digit, so further arguments may follow
  // it.
  DWORD pid = wcstoul(at + wcslen(L"--wait-pid "), nullptr, 10);
  // Waiting on a process needs no more than the SYNCHRONIZE right. No handle is taken to mean that
  // the process is gone.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  // A zero timeout asks for the state at this moment and doesn't hold up the UI thread.
  bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

// The report file, appended to and closed after each line, so the test can read it while
// the launcher runs. A launcher started by a self-update inherits its predecessor's
// environment; ASHFEN_STANDIN_UPDATED_REPORT, when set, keeps its report apart.
class Report {
 public:
  // The path is worked out afresh for each line, so the object holds no state and no open file.
  // Without a path, or when the file can't be opened, the line is dropped and the scenario goes
  // on.
  void line(const std::string& text) {
    std::wstring path = env(L"ASHFEN_STANDIN_REPORT");
    if (std::wstring own = env(L"ASHFEN_STANDIN_UPDATED_REPORT");
        !own.empty() && startedByUpdate()) {
      path = own;
    }
    if (path.empty()) return;
    // Binary append mode keeps "\n" from turning into "\r\n" and adds to what earlier lines left.
    FILE* f = _wfopen(path.c_str(), L"ab");
    if (f == nullptr) return;
    fprintf(f, "%s\n", text.c_str());
    fclose(f);
  }
  // The detail is written for a failure alone, so an "ok" line is the same text on each run.
  void check(bool cond, const std::string& what, const std::string& detail = {}) {
    if (cond) {
      line("ok " + what);
    } else {
      line("FAIL " + what + (detail.empty() ? "" : ": " + detail));
    }
  }
  void milestone(const std::string& name) { line("milestone " + name); }
};

// Reference counting and QueryInterface for one implemented interface (plus the extra IID
// of a derived interface where the shell asks for it).
template <class Iface>
class Com : public Iface {
 public:
  // Answers for IUnknown and for whatever answers() accepts. The implemented interface's own IID
  // is refused unless the class says otherwise. A successful query adds a reference that the
  // caller must release.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || answers(riid)) {
      *out = static_cast<Iface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first, because the member is gone once the object has deleted itself.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Virtual, so that the delete in Release() runs the derived class's destructor and frees its
  // strings and pointers.
  virtual ~Com() = default;
  virtual bool answers(REFIID) { return false; }

 private:
  // Starts at one, the creator's own reference, which make() hands to a ComPtr.
  ULONG refs_ = 1;  // UI thread only, as everything here
};

// The new object already counts one reference, so the pointer adopts it. Retaining it would add a
// second that nobody releases, and the object would never be deleted.
template <class T, class... A>
ComPtr<T> make(A&&... a) {
  return ComPtr<T>::Adopt(new T(std::forward<A>(a)...));
}

// Fills an interface method that the scenario doesn't need. All of them must be overridden or the
// class stays abstract; their order here is free, since the interface's declaration fixes the
// vtable.
#define NOTIMPL(sig) \
  HRESULT STDMETHODCALLTYPE sig override { return E_NOTIMPL; }

// Each switch starts on, so when navigate() finds dev tools, context menus, zoom and the status
// bar off, the shell must have turned them off itself.
class Settings final : public Com<wv2::ICoreWebView2Settings> {
 public:
  BOOL script = TRUE, messages = TRUE, dialogs = TRUE, statusBar = TRUE, devTools = TRUE,
       contextMenus = TRUE, hostObjects = TRUE, zoom = TRUE;

// Writes the getter and setter for one switch over the named field. The value is stored as it
// comes, and the getter refuses a null pointer.
#define PROP(Name, field)                                  \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* v) override { \
    if (v == nullptr) return E_POINTER;                    \
    *v = field;                                            \
    return S_OK;                                           \
  }                                                        \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL v) override {  \
    field = v;                                             \
    return S_OK;                                           \
  }
  PROP(IsScriptEnabled, script)
  PROP(IsWebMessageEnabled, messages)
  PROP(AreDefaultScriptDialogsEnabled, dialogs)
  PROP(IsStatusBarEnabled, statusBar)
  PROP(AreDevToolsEnabled, devTools)
  PROP(AreDefaultContextMenusEnabled, contextMenus)
  PROP(AreHostObjectsAllowed, hostObjects)
  PROP(IsZoomControlEnabled, zoom)
#undef PROP
};

// Keeps what the shell answered to a resource request. The constructor reads the stream to its end
// at once, so the body no longer depends on the shell's stream, and fetch() can look at plain
// fields.
class Response final : public Com<wv2::ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int code, std::wstring phrase, std::wstring lines)
      : body(readStream(content)),
        hasBody(content != nullptr),
        status(code),
        reason(std::move(phrase)),
        headers(std::move(lines)) {}
  std::string body;
  // Tells a response made without a stream from one whose stream was empty; body is empty for
  // both.
  bool hasBody;
  int status;
  std::wstring reason, headers;
};

class Request final : public Com<wv2::ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return coTaskString(uri_, uri); }

 private:
  std::wstring uri_;
};

// One request on its way through the shell's handler: the shell reads the address from
// get_Request() and leaves its answer with put_Response(), where fetch() picks it up.
class ResourceArgs final : public Com<wv2::ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(std::wstring uri) : request_(make<Request>(std::move(uri))) {}
  HRESULT STDMETHODCALLTYPE get_Request(wv2::ICoreWebView2WebResourceRequest** r) override {
    if (r == nullptr) return E_POINTER;
    // The pointer given out carries its own reference, which the caller releases; request_ keeps
    // the one it has.
    request_->AddRef();
    *r = request_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(wv2::ICoreWebView2WebResourceResponse** r) override {
    if (r == nullptr) return E_POINTER;
    // There may be no response yet, in which case the caller gets a null pointer and S_OK.
    if (response) response->AddRef();
    *r = response.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(wv2::ICoreWebView2WebResourceResponse* r) override {
    // Takes a reference of its own, because the shell may release its pointer as soon as this call
    // returns.
    response = ComPtr<wv2::ICoreWebView2WebResourceResponse>::Retain(r);
    return S_OK;
  }
  // Still null after the handler has run when the shell left the request unanswered.
  ComPtr<wv2::ICoreWebView2WebResourceResponse> response;

 private:
  ComPtr<Request> request_;
};

// A web message as the shell receives it: the address of the document that sent it, and the text,
// kept in UTF-8 and widened on each request.
class MessageArgs final : public Com<wv2::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::string text)
      : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* s) override { return coTaskString(source_, s); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* s) override {
    // The page posts a string, so its JSON form is that string quoted once more: the text {"id":1}
    // comes out as "{\"id\":1}". TryGetWebMessageAsString() gives the text unquoted.
    return coTaskString(widen(Json(text_).dump()), s);
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* s) override {
    return coTaskString(widen(text_), s);
  }

 private:
  std::wstring source_;
  std::string text_;
};

// Carries one address to the shell's navigation handler and the verdict back. Nothing is loaded;
// navigationCancelled() just reads the cancel field afterwards.
class NavigationArgs final : public Com<wv2::ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* s) override { return coTaskString(uri_, s); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    *v = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  NOTIMPL(get_RequestHeaders(wv2::ICoreWebView2HttpRequestHeaders**))
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
    *v = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel = v;
    return S_OK;
  }
  // Starts as "allowed", so a navigation counts as refused only when the handler has said so.
  BOOL cancel = FALSE;

 private:
  std::wstring uri_;
};

// A request for a popup to a fixed foreign address. The shell refuses it by marking it handled
// without supplying a window, and navigate() checks that mark.
class NewWindowArgs final : public Com<wv2::ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* s) override {
    return coTaskString(L"https://example.org/popup", s);
  }
  NOTIMPL(put_NewWindow(wv2::ICoreWebView2*))
  NOTIMPL(get_NewWindow(wv2::ICoreWebView2**))
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled = v;
    return S_OK;
  }
  BOOL handled = FALSE;
};

class WebView;
class Controller;

// The scenario, run on the UI thread through a message-only window of its own.
class Driver {
 public:
  static Driver& get() {
    // Created on first use and shared by the COM objects below, which pass their calls on to it.
    // It lasts until the DLL goes, so closed() has to empty it well before that.
    static Driver d;
    return d;
  }

  Report report;

  // Runs fn later on the message loop, as the runtime runs its completions.
  void post(std::function<void()> fn) {
    queue_.push_back(std::move(fn));
    PostMessageW(window_, WM_APP, 0, 0);
  }

  // Must succeed before anything is posted, since post() needs the window. A second call finds the
  // window and changes nothing, so there is one timer.
  bool open() {
    if (window_ != nullptr) return true;
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Driver::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"AshfenWebView2StandIn";
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, nullptr);
    if (window_ == nullptr) return false;
    // Calls tick() about every 50 ms, which sets how soon a command or a change of the window is
    // noticed.
    SetTimer(window_, 1, 50, nullptr);
    return true;
  }

  void start(HWND parent, Controller* controller, WebView* view);
  void navigate(const std::wstring& uri);
  // Keeps the script's text for the checks in navigate(); it is never run, as there is no script
  // engine here.
  void scriptRegistered(const std::wstring& script) { bridge_ = narrow(script); }
  // Keeps the last filter, from which origin() works out the page's address.
  void filter(const std::wstring& f) { filter_ = f; }
  void executed(const std::string& script);
  void boundsChanged();
  void closed();

  // Handlers the shell registered.
  ComPtr<wv2::ICoreWebView2NavigationStartingEventHandler> onNavigation;
  // Asked by fetch() for each file.
  ComPtr<wv2::ICoreWebView2WebResourceRequestedEventHandler> onResource;
  // Receives the messages that send() makes up, from the page's origin or a foreign one.
  ComPtr<wv2::ICoreWebView2WebMessageReceivedEventHandler> onMessage;
  ComPtr<wv2::ICoreWebView2NewWindowRequestedEventHandler> onNewWindow;

 private:
  // Serves the message-only window: WM_APP runs the posted work and WM_TIMER polls. Everything
  // happens on the thread that made the window, so the driver needs no locks.
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    Driver& d = get();
    if (msg == WM_APP) {
      // Each post() sends a message, but the first one to arrive empties the whole queue,
      // including work added meanwhile. The messages left over find nothing to do.
      while (!d.queue_.empty()) {
        // Taken out of the queue before it runs, because the work may post more, pump messages and
        // so come back here, or close the view, which clears the queue.
        auto fn = std::move(d.queue_.front());
        d.queue_.pop_front();
        fn();
      }
      return 0;
    }
    if (msg == WM_TIMER) {
      d.tick();
      return 0;
    }
    return DefWindowProcW(h, msg, w, l);
  }

  std::wstring origin() const {
    return filter_.size() > 1 && filter_.back() == L'*' ? filter_.substr(0, filter_.size() - 1)
                                                        : filter_;
  }

  // The outcome of one request. With no handler or no response, answered is false, the status 0
  // and the texts empty.
  struct Fetched {
    bool answered = false;
    int status = 0;
    std::string body, contentType;
  };
  // Runs the handler within the call, so the answer is there on return; the other helpers that
  // imitate the page's side do the same.
  Fetched fetch(const std::wstring& uri);
  bool navigationCancelled(const std::wstring& uri);
  void send(const std::wstring& source, const Json& message);
  // The callback runs later, when the shell settles the call through a script; its arguments are
  // whether the call succeeded and the result or error.
  void call(const std::string& method, Json args, std::function<void(bool, const Json&)> done);

  void loadPage();
  void callMethods();
  void onState(const Json& msg);
  void checkWindow();
  void tick();
  void paint();

  HWND window_ = nullptr;   // message-only: runs posted work and the command timer
  HWND parent_ = nullptr;   // the shell's window
  HWND surface_ = nullptr;  // where a browser would draw; shows what the stand-in saw
  // Plain pointers to objects that the shell keeps alive. They are set in start() and cleared in
  // closed(), and nothing may use them outside that span.
  Controller* controller_ = nullptr;
  WebView* view_ = nullptr;
  // Work waiting for the message loop, run in the order it was posted.
  std::deque<std::function<void()>> queue_;
  std::wstring filter_;
  std::string bridge_;
  // Goes up by one for each call and is never reused, so a late answer can't be taken for another
  // call's.
  int64_t nextId_ = 1;
  // Calls still without an answer, by id. An entry leaves when its answer arrives, so whatever is
  // left at closing was never answered.
  std::map<int64_t, std::function<void(bool, const Json&)>> pending_;
  // Minus one matches no call, since ids start at 1, so erasing it from pending_ does nothing when
  // no news call was left hanging.
  int64_t hangingCall_ = -1;  // the call the test keeps from being answered
  // The state names in the order they came, for the checks at "ready", the report and the painted
  // view.
  std::vector<std::string> states_;
  int progressEvents_ = 0;
  bool downloadSeen_ = false;
  int pageFiles_ = 0;
  std::string status_ = "starting";
  // Each flag goes from false to true once and stays. That is why a command is carried out a
  // single time although the file is read again on each tick, and why a milestone is not repeated.
  bool ready_ = false, minimiseAsked_ = false, minimised_ = false, restored_ = false,
       closeAsked_ = false, newsAsked_ = false, hidden_ = false, done_ = false;
};

// The browser view as the shell sees it. It holds little of its own: handlers, filter and scripts
// go to the Driver, and answers that a real view gives later are posted to the message loop.
class WebView final : public Com<wv2::ICoreWebView2> {
 public:
  ComPtr<Settings> settings = make<Settings>();

  HRESULT STDMETHODCALLTYPE get_Settings(wv2::ICoreWebView2Settings** s) override {
    if (s == nullptr) return E_POINTER;
    settings->AddRef();
    *s = settings.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return coTaskString(source_, uri); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // A null address is refused here, before anything is recorded or posted.
    if (uri == nullptr) return E_INVALIDARG;
    source_ = uri;
    // The shell's string need not outlive this call, so the posted work carries its own copy.
    std::wstring u = uri;
    // Posted, not called, so that Navigate() has returned to the shell before the handlers are
    // run.
    Driver::get().post([u] { Driver::get().navigate(u); });
    return S_OK;
  }
  NOTIMPL(NavigateToString(LPCWSTR))
  HRESULT STDMETHODCALLTYPE
  add_NavigationStarting(wv2::ICoreWebView2NavigationStartingEventHandler* h,
                         wv2::EventRegistrationToken* t) override {
    // The driver keeps one handler per event; registering again replaces the earlier one.
    Driver::get().onNavigation =
        ComPtr<wv2::ICoreWebView2NavigationStartingEventHandler>::Retain(h);
    return S_OK;
  }
  NOTIMPL(remove_NavigationStarting(wv2::EventRegistrationToken))
  NOTIMPL(add_ContentLoading(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_ContentLoading(wv2::EventRegistrationToken))
  NOTIMPL(add_SourceChanged(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_SourceChanged(wv2::EventRegistrationToken))
  NOTIMPL(add_HistoryChanged(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_HistoryChanged(wv2::EventRegistrationToken))
  NOTIMPL(add_NavigationCompleted(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_NavigationCompleted(wv2::EventRegistrationToken))
  NOTIMPL(add_FrameNavigationStarting(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_FrameNavigationStarting(wv2::EventRegistrationToken))
  NOTIMPL(add_FrameNavigationCompleted(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_FrameNavigationCompleted(wv2::EventRegistrationToken))
  NOTIMPL(add_ScriptDialogOpening(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_ScriptDialogOpening(wv2::EventRegistrationToken))
  NOTIMPL(add_PermissionRequested(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_PermissionRequested(wv2::EventRegistrationToken))
  NOTIMPL(add_ProcessFailed(wv2::ICoreWebView2ProcessFailedEventHandler*,
                            wv2::EventRegistrationToken*))
  NOTIMPL(remove_ProcessFailed(wv2::EventRegistrationToken))
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    Driver::get().scriptRegistered(script != nullptr ? script : L"");
    // The reference held by h keeps the handler alive until the loop gets to it.
    auto h =
        ComPtr<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::Retain(done);
    Driver::get().post([h] {
      if (h) h->Invoke(S_OK, L"script-1");
    });
    return S_OK;
  }
  NOTIMPL(RemoveScriptToExecuteOnDocumentCreated(LPCWSTR))
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, wv2::ICoreWebView2ExecuteScriptCompletedHandler* done) override {
    std::string text = narrow(script != nullptr ? script : L"");
    auto h = ComPtr<wv2::ICoreWebView2ExecuteScriptCompletedHandler>::Retain(done);
    // The script is looked at first and its completion is reported after that, both on a later
    // turn of the loop. The shell may therefore call this in the middle of its own work without
    // being called back there.
    Driver::get().post([text, h] {
      Driver::get().executed(text);
      // "null" is the JSON result of a script that has no value; scripts are taken apart by
      // executed(), not run.
      if (h) h->Invoke(S_OK, L"null");
    });
    return S_OK;
  }
  NOTIMPL(CapturePreview(int, IStream*, wv2::AnyHandler*))
  NOTIMPL(Reload())
  NOTIMPL(PostWebMessageAsJson(LPCWSTR))
  NOTIMPL(PostWebMessageAsString(LPCWSTR))
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(wv2::ICoreWebView2WebMessageReceivedEventHandler* h,
                         wv2::EventRegistrationToken* t) override {
    Driver::get().onMessage = ComPtr<wv2::ICoreWebView2WebMessageReceivedEventHandler>::Retain(h);
    return S_OK;
  }
  NOTIMPL(remove_WebMessageReceived(wv2::EventRegistrationToken))
  NOTIMPL(CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, wv2::AnyHandler*))
  NOTIMPL(get_BrowserProcessId(UINT32*))
  NOTIMPL(get_CanGoBack(BOOL*))
  NOTIMPL(get_CanGoForward(BOOL*))
  NOTIMPL(GoBack())
  NOTIMPL(GoForward())
  NOTIMPL(GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**))
  NOTIMPL(Stop())
  HRESULT STDMETHODCALLTYPE
  add_NewWindowRequested(wv2::ICoreWebView2NewWindowRequestedEventHandler* h,
                         wv2::EventRegistrationToken* t) override {
    Driver::get().onNewWindow = ComPtr<wv2::ICoreWebView2NewWindowRequestedEventHandler>::Retain(h);
    return S_OK;
  }
  NOTIMPL(remove_NewWindowRequested(wv2::EventRegistrationToken))
  NOTIMPL(add_DocumentTitleChanged(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_DocumentTitleChanged(wv2::EventRegistrationToken))
  NOTIMPL(get_DocumentTitle(LPWSTR*))
  NOTIMPL(AddHostObjectToScript(LPCWSTR, VARIANT*))
  NOTIMPL(RemoveHostObjectFromScript(LPCWSTR))
  NOTIMPL(OpenDevToolsWindow())
  NOTIMPL(add_ContainsFullScreenElementChanged(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_ContainsFullScreenElementChanged(wv2::EventRegistrationToken))
  NOTIMPL(get_ContainsFullScreenElement(BOOL*))
  HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(wv2::ICoreWebView2WebResourceRequestedEventHandler* h,
                           wv2::EventRegistrationToken* t) override {
    Driver::get().onResource =
        ComPtr<wv2::ICoreWebView2WebResourceRequestedEventHandler>::Retain(h);
    return S_OK;
  }
  NOTIMPL(remove_WebResourceRequested(wv2::EventRegistrationToken))
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          wv2::WebResourceContext) override {
    // The resource context is not looked at, and a later filter replaces this one.
    Driver::get().filter(uri != nullptr ? uri : L"");
    return S_OK;
  }

 private:
  std::wstring source_;
};

// Stands between the shell's window and the view. Bounds, visibility and background are just
// stored, for checkWindow() to compare and for the surface window to follow.
class Controller final : public Com<wv2::ICoreWebView2Controller2> {
 public:
  Controller(HWND owner, ComPtr<WebView> v) : parent(owner), view(std::move(v)) {}

  HWND parent;
  ComPtr<WebView> view;
  BOOL visible = FALSE;
  RECT bounds{};
  // Opaque white to begin with, so the dark colour expected by checkWindow() must have come from
  // the shell.
  wv2::Color background{255, 255, 255, 255};
  // Counts the calls of Close(); above zero, the view is no longer handed out.
  int closes = 0;

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    *v = visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    visible = v;
    // The surface takes its visibility from the same place as its bounds, so one update serves
    // both.
    Driver::get().boundsChanged();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
    *r = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    bounds = r;
    Driver::get().boundsChanged();
    return S_OK;
  }
  NOTIMPL(get_ZoomFactor(double*))
  NOTIMPL(put_ZoomFactor(double))
  NOTIMPL(add_ZoomFactorChanged(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_ZoomFactorChanged(wv2::EventRegistrationToken))
  NOTIMPL(SetBoundsAndZoomFactor(RECT, double))
  HRESULT STDMETHODCALLTYPE MoveFocus(wv2::MoveFocusReason) override { return S_OK; }
  NOTIMPL(add_MoveFocusRequested(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_MoveFocusRequested(wv2::EventRegistrationToken))
  NOTIMPL(add_GotFocus(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_GotFocus(wv2::EventRegistrationToken))
  NOTIMPL(add_LostFocus(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_LostFocus(wv2::EventRegistrationToken))
  NOTIMPL(add_AcceleratorKeyPressed(wv2::AnyHandler*, wv2::EventRegistrationToken*))
  NOTIMPL(remove_AcceleratorKeyPressed(wv2::EventRegistrationToken))
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* p) override {
    *p = parent;
    return S_OK;
  }
  NOTIMPL(put_ParentWindow(HWND))
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    // The first call tears the scenario down and further ones do nothing more. The count goes up
    // before closed() runs, so get_CoreWebView2() already fails while that is under way.
    if (closes++ == 0) Driver::get().closed();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** v) override {
    if (v == nullptr) return E_POINTER;
    // After closing, the view has been dropped, so the shell gets an error instead of a pointer.
    if (closes > 0 || !view) return E_FAIL;
    view->AddRef();
    *v = view.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(wv2::Color* c) override {
    *c = background;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(wv2::Color c) override {
    background = c;
    return S_OK;
  }

 protected:
  // The shell asks for the derived interface to set the background colour, so its IID must be
  // accepted here; the base class knows only IUnknown.
  bool answers(REFIID riid) override { return riid == wv2::ICoreWebView2Controller2::iid; }
};

// Makes the two things the shell needs from the runtime: the controller with its view, delivered
// later through a handler, and responses, returned directly.
class Environment final : public Com<wv2::ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    if (parent == nullptr || done == nullptr) return E_INVALIDARG;
    // Keeps the handler alive until the posted work has called it.
    auto h = ComPtr<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::Retain(done);
    Driver::get().post([parent, h] {
      // The driver must know the view and controller before the handler runs, because the shell
      // sets bounds and visibility from there and boundsChanged() does nothing without them. The
      // local pointers go when this work ends, so the controller lives on through the reference
      // that the shell takes in its handler, and the view through the controller.
      auto view = make<WebView>();
      auto controller = make<Controller>(parent, view);
      Driver::get().start(parent, controller.get(), view.get());
      h->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            wv2::ICoreWebView2WebResourceResponse** out) override {
    if (out == nullptr) return E_POINTER;
    auto r = make<Response>(content, status, reason != nullptr ? reason : L"",
                            headers != nullptr ? headers : L"");
    // The local pointer gives up its reference on return, so the caller's one is added first.
    r->AddRef();
    *out = r.get();
    return S_OK;
  }
};

// --- the scenario ---

void Driver::start(HWND parent, Controller* controller, WebView* view) {
  // Runs once the controller exists and before the shell hears of it, so the later calls for
  // bounds find both the controller and the surface.
  parent_ = parent;
  controller_ = controller;
  view_ = view;
  // A child window where the browser would draw, so a screenshot shows the stand-in's view.
  WNDCLASSW wc{};
  wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == WM_PAINT) {
      Driver::get().paint();
      return 0;
    }
    return DefWindowProcW(h, msg, w, l);
  };
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"AshfenWebView2StandInSurface";
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  RegisterClassW(&wc);
  // Made without size and hidden; boundsChanged() places it and shows it when the shell makes the
  // view visible.
  surface_ = CreateWindowExW(0, wc.lpszClassName, L"", WS_CHILD, 0, 0, 0, 0, parent, nullptr,
                             wc.hInstance, nullptr);
}

void Driver::boundsChanged() {
  // Bounds can't be applied before start() or after closed(), when there is no surface.
  if (surface_ == nullptr || controller_ == nullptr) return;
  const RECT& b = controller_->bounds;
  // The rectangle holds edges and the call wants a size: left 0 and right 1200 give a width of
  // 1200. The focus and the stacking order stay as they are.
  SetWindowPos(surface_, nullptr, b.left, b.top, b.right - b.left, b.bottom - b.top,
               SWP_NOZORDER | SWP_NOACTIVATE | (controller_->visible ? SWP_SHOWWINDOW : 0));
}

void Driver::paint() {
  PAINTSTRUCT ps;
  // Needed even if nothing were drawn: it marks the area as painted, and without it Windows would
  // keep sending WM_PAINT.
  HDC dc = BeginPaint(surface_, &ps);
  RECT rc;
  GetClientRect(surface_, &rc);
  HBRUSH bg = CreateSolidBrush(RGB(10, 5, 4));
  FillRect(dc, &rc, bg);
  // The brush belongs to this function, and each repaint would leak one if it were kept.
  DeleteObject(bg);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(232, 160, 80));
  std::string text =
      "Ashfen-Rook: WebView2 stand-in\n\npage files served: " + std::to_string(pageFiles_) +
      "\nstates: ";
  // The separator goes in front of all but the first name, as in "checking > ready".
  for (size_t i = 0; i < states_.size(); ++i) text += (i ? " > " : "") + states_[i];
  text += "\nprogress events: " + std::to_string(progressEvents_) + "\nstatus: " + status_;
  std::wstring w = widen(text);
  RECT at{rc.left + 40, rc.top + 40, rc.right - 40, rc.bottom - 40};
  DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &at, DT_LEFT | DT_TOP | DT_WORDBREAK);
  EndPaint(surface_, &ps);
}

// Plays the browser asking for one address. The answer is read as soon as the handler returns, so
// a response that came later would count as none.
Driver::Fetched Driver::fetch(const std::wstring& uri) {
  Fetched f;
  if (!onResource) return f;
  auto args = make<ResourceArgs>(uri);
  onResource->Invoke(view_, args.get());
  if (!args->response) return f;
  // The cast relies on the shell building its responses through
  // Environment::CreateWebResourceResponse(), which makes this class.
  auto* r = static_cast<Response*>(args->response.get());
  f.answered = true;
  f.status = r->status;
  f.body = r->body;
  std::string headers = narrow(r->headers);
  const std::string key = "Content-Type: ";
  // Takes the value up to the end of its line. In "Content-Type: text/html\r\n..." the key is 14
  // characters long and the line ends at 23, which leaves 23 - 0 - 14 = 9 characters, "text/html".
  // On a last line without "\r\n", the rest of the text is taken.
  if (auto at = headers.find(key); at != std::string::npos) {
    auto end = headers.find("\r\n", at);
    f.contentType =
        headers.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
  }
  return f;
}

bool Driver::navigationCancelled(const std::wstring& uri) {
  // With no handler nothing is cancelled, so a shell that never registered one fails the checks
  // for foreign addresses.
  if (!onNavigation) return false;
  auto args = make<NavigationArgs>(uri);
  onNavigation->Invoke(view_, args.get());
  return args->cancel != FALSE;
}

// Source is what the shell gets to judge the sender by, so the caller can pose as any document.
// The message travels as JSON text, the way the page posts it.
void Driver::send(const std::wstring& source, const Json& message) {
  if (!onMessage) return;
  auto args = make<MessageArgs>(source, message.dump());
  onMessage->Invoke(view_, args.get());
}

void Driver::call(const std::string& method, Json args,
                  std::function<void(bool, const Json&)> done) {
  // The id ties the answer in executed() back to this call.
  int64_t id = nextId_++;
  // Entered before the message goes out, so an answer finds its callback however soon it comes.
  pending_[id] = std::move(done);
  send(origin() + L"index.html", Json{{"id", id}, {"method", method}, {"args", std::move(args)}});
}

void Driver::navigate(const std::wstring& uri) {
  // Hands the page control at the point a browser would: the bridge script is in place and
  // the document is being requested.
  report.check(!filter_.empty() && filter_.back() == L'*', "resource filter registered",
               narrow(filter_));
  // The origin comes from the filter, so this also proves that the filter and the start address
  // agree.
  report.check(uri == origin() + L"index.html", "navigates to the page's index.html", narrow(uri));
  report.check(bridge_.find("chrome.webview") != std::string::npos &&
                   bridge_.find("\"GetInfo\"") != std::string::npos,
               "bridge script registered before navigation");
  // Read at navigation, by which time the shell must have made its changes to the settings.
  auto* s = view_->settings.get();
  report.check(!s->devTools && !s->contextMenus && !s->zoom && !s->statusBar,
               "browser features off (dev tools, context menu, zoom, status bar)");
  report.check(!navigationCancelled(uri), "page navigation allowed");
  report.check(navigationCancelled(L"https://example.org/"), "foreign navigation cancelled");
  report.check(navigationCancelled(origin().substr(0, origin().size() - 1) + L".evil.example/"),
               "look-alike origin cancelled");
  if (onNewWindow) {
    auto args = make<NewWindowArgs>();
    onNewWindow->Invoke(view_, args.get());
    report.check(args->handled != FALSE, "new windows refused");
  } else {
    // Without the handler there is nothing to try, so its absence is reported as a failure of its
    // own.
    report.check(false, "new-window handler registered");
  }
  loadPage();
}

// Compares the folder on disk with what the shell serves, then tries the odd addresses, and goes
// on to the method calls whatever the outcome.
void Driver::loadPage() {
  std::wstring dir = env(L"ASHFEN_STANDIN_PAGE");
  std::vector<std::string> files;
  listFiles(dir, "", files);
  report.check(!files.empty(), "page folder listed", narrow(dir));
  int same = 0;
  for (const auto& rel : files) {
    bool ok = false;
    std::wstring relW = widen(rel);
    std::wstring path = dir;
    // Joins the folder and the name with backslashes for the disk: "img/logo.png" becomes
    // "\img\logo.png" behind dir. The request below uses the name with slashes.
    for (wchar_t c : L"\\" + relW) path.push_back(c == L'/' ? L'\\' : c);
    std::string want = readFile(path, &ok);
    Fetched got = fetch(origin() + relW);
    // A file counts when all four agree: an answer, status 200, the same bytes and some content
    // type. Which type it is gets checked for index.html alone, further down.
    if (got.answered && got.status == 200 && got.body == want && !got.contentType.empty()) {
      ++same;
    } else {
      // Each file that differs gets a line with its status, sizes and type, so the report shows
      // whether it was missing, cut short or untyped.
      report.check(false, "page file " + rel,
                   "status " + std::to_string(got.status) + ", " + std::to_string(got.body.size()) +
                       " bytes of " + std::to_string(want.size()) + ", type " + got.contentType);
    }
  }
  pageFiles_ = same;
  // An empty folder would make the two counts equal at zero, hence the second condition.
  report.check(same == static_cast<int>(files.size()) && same > 0,
               "every page file served byte for byte (" + std::to_string(same) + ")");
  Fetched html = fetch(origin() + L"index.html?v=1#top");
  report.check(html.status == 200 && html.contentType.rfind("text/html", 0) == 0,
               "index.html served as HTML, query and fragment ignored", html.contentType);
  // The shell must answer this itself; a request left alone has status 0 and fails the check.
  Fetched missing = fetch(origin() + L"no-such-file.js");
  report.check(missing.answered && missing.status == 404, "missing file answers 404",
               std::to_string(missing.status));
  // %5c is an encoded backslash, so once decoded the path would climb out of the folder on
  // Windows. Any status other than 200 passes.
  Fetched escape = fetch(origin() + L"..%5c..%5cwindows%5cwin.ini");
  report.check(escape.status != 200, "escaped backslashes never reach the disk",
               std::to_string(escape.status));
  status_ = "page loaded";
  report.milestone("page");
  // No erasing is needed, since paint() fills the whole area itself.
  InvalidateRect(surface_, nullptr, FALSE);
  callMethods();
}

void Driver::callMethods() {
  // A call from a document of another origin must never reach the core; its id never
  // gets an answer (checked when the window closes).
  send(L"https://example.org/", Json{{"id", 999999}, {"method", "Close"}, {"args", Json::array()}});
  // Each further call is made from the callback of the one before, so they run strictly in turn:
  // GetInfo, NoSuchMethod, GetNews, Start. A failed check doesn't break the chain, but a call that
  // is never answered does, and the "ready" milestone then stays away.
  call("GetInfo", Json::array(), [this](bool infoOk, const Json& info) {
    // The test for an object comes first because value() throws on any other kind of JSON.
    report.check(infoOk && info.is_object() && info.value("version", "") == "1.0.0" &&
                     info.contains("editions"),
                 "GetInfo answers with version 1.0.0", info.dump());
    // Written as a plain line, not a check, because either value can be right; it is for the test
    // to judge.
    report.line(std::string("updated ") +
                (info.is_object() && info.value("updated", false) ? "true" : "false"));
    // The page reads the settings from GetInfo.
    std::string want = narrow(env(L"ASHFEN_STANDIN_GAME_DIR"));
    std::string got = info.is_object() && info.contains("settings") && info["settings"].is_object()
                          ? info["settings"].value("gameDir", "")
                          : "";
    // With no folder named in the environment, any folder that isn't empty will do.
    report.check(!got.empty() && (want.empty() || got == want),
                 "GetInfo's settings name the game folder", got + " (want " + want + ")");
    call("NoSuchMethod", Json::array({1, "two"}), [this](bool unknownOk, const Json& why) {
      // A rejected call carries its error as a bare string, which must name the method asked for.
      report.check(!unknownOk && why.is_string() &&
                       why.get<std::string>().find("NoSuchMethod") != std::string::npos,
                   "an unknown method rejects its promise", why.dump());
      call("GetNews", Json::array(), [this](bool newsOk, const Json& news) {
        bool items = newsOk && news.is_array() && !news.empty() && news[0].is_object() &&
                     news[0].contains("title");
        // The text is cut to 300 bytes to keep a long news list from flooding the report.
        report.check(items, "GetNews answers with news items", news.dump().substr(0, 300));
        status_ = "updating";
        // The answer just says that the run was accepted. Its course arrives as state and progress
        // events, and onState() carries the scenario on from there.
        call("Start", Json::array({false}), [this](bool startOk, const Json& err) {
          report.check(startOk, "Start accepted", err.dump());
        });
      });
    });
  });
}

// Stands in for the page's script engine: it recognises the two kinds of script the shell sends,
// takes their arguments as JSON and passes them to the waiting callback or the event counters.
void Driver::executed(const std::string& script) {
  // The shell answers and emits through two functions of the bridge script's hooks object;
  // their arguments are JSON, with "undefined" for a call without a result.
  auto argsOf = [&](std::string_view fn) -> std::optional<Json> {
    auto at = script.find(fn);
    // Looked for from the end, because a text among the arguments may contain the same characters.
    auto end = script.rfind(");");
    if (at == std::string::npos || end == std::string::npos || end < at) return std::nullopt;
    std::string inner = script.substr(at + fn.size(), end - at - fn.size());
    // JSON has no undefined, so one at the very end becomes null: "3, true, undefined" turns into
    // [3, true, null]. A string argument ends in a quote, so text that merely ends with this word
    // is left alone.
    const std::string undef = ", undefined";
    if (inner.size() >= undef.size() &&
        inner.compare(inner.size() - undef.size(), undef.size(), undef) == 0) {
      inner.replace(inner.size() - undef.size(), undef.size(), ", null");
    }
    // Parsing without exceptions returns a discarded value for bad JSON. The script then matches
    // neither form and is reported at the end as not understood.
    Json parsed = Json::parse("[" + inner + "]", nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  };
  if (auto a = argsOf(".settle("); a && a->size() == 3) {
    int64_t id = (*a)[0].get<int64_t>();
    auto it = pending_.find(id);
    // Reached by a second answer to the same call, or by one for an id that call() never gave out,
    // such as the one sent from the foreign origin.
    if (it == pending_.end()) {
      report.check(false, "answer for a call that was made", std::to_string(id));
      return;
    }
    // Moved out and erased before it runs, because the callback may make the next call and so add
    // to pending_. It also means that an id can be settled once.
    auto done = std::move(it->second);
    pending_.erase(it);
    done((*a)[1].get<bool>(), (*a)[2]);
    return;
  }
  // Events with other names are accepted and ignored.
  if (auto a = argsOf(".emit("); a && a->size() == 2) {
    std::string event = (*a)[0].get<std::string>();
    if (event == "state") {
      onState((*a)[1]);
    } else if (event == "progress") {
      ++progressEvents_;
      // A run with nothing to download would report progress too, so this phase is noted
      // separately for the check at "ready".
      if ((*a)[1].value("phase", "") == "download") downloadSeen_ = true;
    }
    return;
  }
  report.check(false, "script the stand-in understands", script.substr(0, 200));
}

void Driver::onState(const Json& msg) {
  std::string state = msg.value("state", "");
  states_.push_back(state);
  InvalidateRect(surface_, nullptr, FALSE);
  // An error ends the scenario: ready_ stays false unless a later state sets it, and until then
  // tick() takes no commands.
  if (state == "error") {
    report.check(false, "update run", msg.dump());
    report.milestone("failed");
    return;
  }
  // The checks belong to the first "ready"; a later one is added to the list and goes no further.
  if (state != "ready" || ready_) return;
  ready_ = true;
  report.check(!states_.empty() && states_.front() == "checking", "the run starts by checking");
  report.check(downloadSeen_ && progressEvents_ > 0, "download progress reported",
               std::to_string(progressEvents_) + " events");
  std::string seq;
  for (const auto& s : states_) seq += s + " ";
  report.line("states " + seq);
  // Done before the milestone, because it also moves the window and writes the place that a
  // screenshot is cut from.
  checkWindow();
  status_ = "ready";
  InvalidateRect(surface_, nullptr, FALSE);
  // Paints at once instead of waiting for the loop, so the surface already shows the final state
  // when the test reads the milestone.
  UpdateWindow(surface_);
  report.milestone("ready");
}

void Driver::checkWindow() {
  RECT client{};
  // The client area always starts at 0,0, so its right and bottom edges are the width and height.
  GetClientRect(parent_, &client);
  HDC screen = GetDC(nullptr);
  int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  int w = client.right - client.left, h = client.bottom - client.top;
  // Sizes grow with the screen's dpi: at 144 dpi the expected area is 1200 * 144 / 96 = 1800 by
  // 1080.
  report.check(w == MulDiv(1200, dpi, 96) && h == MulDiv(720, dpi, 96),
               "window client area 1200 x 720 at 96 dpi",
               std::to_string(w) + " x " + std::to_string(h) + " at " + std::to_string(dpi));
  LONG style = GetWindowLongW(parent_, GWL_STYLE);
  char hex[32];
  snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(style));
  // WS_CAPTION is made of two bits, a border and a dialog frame; having either of them already
  // fails the check.
  report.check((style & WS_POPUP) && !(style & WS_CAPTION) && !(style & WS_THICKFRAME) &&
                   !(style & WS_MAXIMIZEBOX),
               "window frameless and not resizable", hex);
  wchar_t title[64] = {};
  GetWindowTextW(parent_, title, 64);
  report.check(std::wstring(title) == L"Ashfen-Rook", "window title", narrow(title));
  report.check(IsWindowVisible(parent_) && !IsIconic(parent_), "window shown");
  const RECT& b = controller_->bounds;
  // Bounds are relative to the parent's client area, as the client rectangle is, so the two can be
  // compared directly.
  report.check(controller_->visible && EqualRect(&b, &client) != FALSE,
               "view visible and filling the window");
  const wv2::Color& c = controller_->background;
  report.check(c.A == 255 && c.R == 10 && c.G == 5 && c.B == 4, "view background 0A0504");
  // Where the screenshot is cut from: the client area on the screen. Wine may think the
  // screen smaller than the window and centre it partly off the display, so it is moved to
  // the corner first (after the checks: this is the stand-in's doing, not the shell's).
  SetWindowPos(parent_, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  POINT origin{0, 0};
  // Turns the client area's corner into screen coordinates, after the move above, so the line
  // below gives where it is now.
  ClientToScreen(parent_, &origin);
  report.line("window " + std::to_string(w) + "x" + std::to_string(h) + "+" +
              std::to_string(origin.x) + "+" + std::to_string(origin.y) + " style " + hex);
}

void Driver::tick() {
  // The timer runs from open() on, so ticks arrive before there is a window to watch.
  if (done_ || parent_ == nullptr) return;
  // Waits for the window's real state, as the answer to the method may come before the window is
  // down.
  if (minimiseAsked_ && !minimised_ && IsIconic(parent_)) {
    minimised_ = true;
    report.milestone("minimised");
  }
  // Counts only after "minimised" has been reported, so a window that has not gone down yet is not
  // taken for one that came back.
  if (minimised_ && !restored_ && !IsIconic(parent_) && IsWindowVisible(parent_)) {
    restored_ = true;
    report.milestone("restored");
  }
  if (closeAsked_ && !hidden_ && !IsWindowVisible(parent_)) {
    hidden_ = true;  // the window has gone from the screen; the view may still be closing
    report.milestone("hidden");
  }
  std::wstring path = env(L"ASHFEN_STANDIN_COMMAND");
  // Commands wait until the run is finished; the watching above doesn't depend on that.
  if (path.empty() || !ready_) return;
  bool ok = false;
  std::string cmd = readFile(path, &ok);
  if (!ok) return;
  // Words are searched for anywhere in the file, so it may hold several commands at once or have
  // them added one by one.
  if (cmd.find("minimise") != std::string::npos && !minimiseAsked_) {
    minimiseAsked_ = true;
    // The page's own title-bar button.
    call("Minimise", Json::array(),
         [this](bool minimiseOk, const Json&) { report.check(minimiseOk, "Minimise answered"); });
  }
  if (cmd.find("news") != std::string::npos && !newsAsked_) {
    newsAsked_ = true;
    // Left hanging on purpose: closing the window cancels it, and its answer may come after
    // the view is gone, as it would for a real page.
    hangingCall_ = nextId_;
    // call() takes its id from nextId_, so the number noted just before is the one this call gets.
    call("GetNews", Json::array(),
         [this](bool, const Json&) { report.milestone("news answered"); });
  }
  // Several words in one file are handled in this order, so a hanging news call is under way
  // before the window is asked to close.
  if (cmd.find("close") != std::string::npos && !closeAsked_) {
    closeAsked_ = true;
    // As the taskbar's "Close window" does.
    PostMessageW(parent_, WM_SYSCOMMAND, SC_CLOSE, 0);
  }
}

void Driver::closed() {
  // The call left hanging on purpose may still be open, so it is taken out before the rest are
  // counted.
  pending_.erase(hangingCall_);
  report.check(pending_.empty(), "every call answered before the view closed",
               std::to_string(pending_.size()) + " open");
  report.milestone("closed");
  // From here tick() returns at once, even for a timer message already under way.
  done_ = true;
  // Nothing of ours may outlive the shell's hold on this DLL: it is unloaded next.
  KillTimer(window_, 1);
  // The windows go before their classes, since a class can't be unregistered while a window of it
  // exists. A class left behind would point to a window procedure in a DLL that is gone.
  if (surface_ != nullptr) DestroyWindow(surface_);
  DestroyWindow(window_);
  surface_ = window_ = nullptr;
  UnregisterClassW(L"AshfenWebView2StandIn", GetModuleHandleW(nullptr));
  UnregisterClassW(L"AshfenWebView2StandInSurface", GetModuleHandleW(nullptr));
  // Work still queued is dropped without being run. If this was called from the queue loop in
  // proc(), the loop finds the queue empty and stops.
  queue_.clear();
  pending_.clear();
  // These are the shell's own objects. Giving up the references now lets them end while the shell
  // is still there, not when the driver itself is destroyed.
  onNavigation.reset();
  onResource.reset();
  onMessage.reset();
  onNewWindow.reset();
  // The controller is still alive here, because its Close() is what called this. Its view is
  // dropped first, then the driver's plain pointers are cleared.
  if (controller_ != nullptr) controller_->view.reset();
  controller_ = nullptr;
  view_ = nullptr;
}

}  // namespace

// The function the loader exports and the way into the scenario. It opens the driver's window,
// checks the profile folder and returns; the environment follows from the message loop, and from
// then on the shell's own calls drive the Driver.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, wv2::ICoreWebView2EnvironmentOptions* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (done == nullptr) return E_POINTER;
  Driver& d = Driver::get();
  // Comes before the post below, which needs the window to be woken up.
  if (!d.open()) return E_FAIL;
  std::wstring data = userDataFolder != nullptr ? userDataFolder : L"";
  std::wstring appData = env(L"APPDATA");
  // An unset APPDATA fails the check outright, so a path built on nothing can't pass by chance.
  d.report.check(!appData.empty() && data == appData + L"\\AshfenRookLauncher\\WebView2",
                 "profile folder beside the settings", narrow(data));
  // The earliest point the shell reaches here, with its window made.
  if (startedByUpdate()) {
    d.report.check(predecessorEnded(), "the launcher before this one had ended by the window");
  }
  auto h = ComPtr<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::Retain(done);
  // The environment belongs to this piece of work and goes with it unless the shell takes a
  // reference in its handler.
  d.post([h] {
    auto e = make<Environment>();
    h->Invoke(S_OK, e.get());
  });
  // Says that the creation has begun; its result goes to the handler.
  return S_OK;
}

#pragma GCC diagnostic pop
