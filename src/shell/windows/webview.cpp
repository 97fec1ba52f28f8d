#include "shell/windows/webview.h"

#include <shlwapi.h>

#include <utility>
#include <variant>

#include "base/log.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/page_crash.h"
#include "shell/windows/addresses.h"
#include "shell/windows/callback.h"
#include "shell/windows/wide.h"
#include "shell/windows/window.h"

namespace shell::win {

namespace {

using EnvironmentDone = Callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 HRESULT, wv2::ICoreWebView2Environment*>;
using ControllerDone = Callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                HRESULT, wv2::ICoreWebView2Controller*>;
using ScriptAdded = Callback<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             HRESULT, LPCWSTR>;
using ScriptDone = Callback<wv2::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using MessageReceived =
    Callback<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
             wv2::ICoreWebView2WebMessageReceivedEventArgs*>;
using ResourceRequested =
    Callback<wv2::ICoreWebView2WebResourceRequestedEventHandler, wv2::ICoreWebView2*,
             wv2::ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStarting =
    Callback<wv2::ICoreWebView2NavigationStartingEventHandler, wv2::ICoreWebView2*,
             wv2::ICoreWebView2NavigationStartingEventArgs*>;
using ProcessFailed = Callback<wv2::ICoreWebView2ProcessFailedEventHandler, wv2::ICoreWebView2*,
                               wv2::ICoreWebView2ProcessFailedEventArgs*>;
using NewWindowRequested =
    Callback<wv2::ICoreWebView2NewWindowRequestedEventHandler, wv2::ICoreWebView2*,
             wv2::ICoreWebView2NewWindowRequestedEventArgs*>;

using WeakState = std::weak_ptr<Shell::State>;

base::Error hresultError(std::string_view what, HRESULT hr) {
  return base::Errorf("окно: {} (код 0x{:08X})", what, static_cast<uint32_t>(hr));
}

void onCall(const StatePtr& st, PageCall call) {
  bool started = StartTask(st, [st, call = std::move(call)] {
    {
      // Page calls may need what the start-up hook sets up.
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->started; });
    }
    base::Result<base::Json> r = Invoke(st->opt.methods, call);
    Post(st, [st, script = SettleScript(call.id, r)] { Evaluate(*st, script); });
  });
  (void)started;  // a call that arrives while closing is dropped with the page
}

HRESULT onMessage(const StatePtr& st, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Only the embedded page may call the core, whatever a link or a script navigated to.
  LPWSTR rawSource = nullptr;
  if (FAILED(args->get_Source(&rawSource))) return S_OK;
  if (!IsPageURL(TakeCoTaskString(rawSource))) return S_OK;
  LPWSTR rawText = nullptr;
  // Fails for anything but a string, which the bridge never sends.
  if (FAILED(args->TryGetWebMessageAsString(&rawText))) return S_OK;
  auto msg = ParsePageMessage(TakeCoTaskString(rawText));
  if (!msg.ok()) {
    base::Logf("окно: {}", msg.error().text());
    return S_OK;
  }
  if (auto* call = std::get_if<PageCall>(&*msg)) {
    onCall(st, std::move(*call));
  } else {
    // Not from inside this handler: the move loop is modal, and the web view must not be
    // re-entered from its own event.
    Post(st, [st] {
      if (st->window != nullptr) BeginDrag(st->window);
    });
  }
  return S_OK;
}

HRESULT onResource(const StatePtr& st, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (!st->env) return S_OK;
  ComPtr<wv2::ICoreWebView2WebResourceRequest> req;
  if (FAILED(args->get_Request(req.put())) || !req) return S_OK;
  LPWSTR rawUri = nullptr;
  if (FAILED(req->get_Uri(&rawUri))) return S_OK;
  auto path = AssetPathForURL(TakeCoTaskString(rawUri));
  const Asset* asset = path ? FindAsset(st->opt.assets, *path) : nullptr;

  ComPtr<wv2::ICoreWebView2WebResourceResponse> resp;
  if (asset == nullptr) {
    st->env->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", resp.put());
  } else {
    // The stream gets its own copy: the web view may read it on another thread after the
    // handler has returned.
    auto stream = ComPtr<IStream>::Adopt(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(asset->data.data()), static_cast<UINT>(asset->data.size())));
    if (!stream) return E_OUTOFMEMORY;
    st->env->CreateWebResourceResponse(stream.get(), 200, L"OK",
                                       Widen(ResponseHeaders(asset->mime)).c_str(), resp.put());
  }
  if (resp) args->put_Response(resp.get());
  return S_OK;
}

void configureView(const StatePtr& st) {
  wv2::ICoreWebView2* view = st->view.get();
  ComPtr<wv2::ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
    // A launcher, not a browser: no inspector, no "Reload" menu, no zoom by Ctrl+wheel.
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
  }

  WeakState weak = st;
  wv2::EventRegistrationToken token{};
  view->AddWebResourceRequestedFilter(std::wstring(pageFilter).c_str(),
                                      wv2::kWebResourceContextAll);
  view->add_WebResourceRequested(
      ResourceRequested::New([weak](wv2::ICoreWebView2*, auto* args) -> HRESULT {
        auto s = weak.lock();
        return s ? onResource(s, args) : S_OK;
      }).get(),
      &token);
  view->add_WebMessageReceived(
      MessageReceived::New([weak](wv2::ICoreWebView2*, auto* args) -> HRESULT {
        auto s = weak.lock();
        return s ? onMessage(s, args) : S_OK;
      }).get(),
      &token);
  // The page stays on its own origin; addresses go to the browser through OpenURL. Only the
  // message about a page that cannot be brought back (a document of its own) is let by.
  view->add_NavigationStarting(
      NavigationStarting::New([weak](wv2::ICoreWebView2*, auto* args) -> HRESULT {
        auto s = weak.lock();
        if (s && s->showingCrashPage) return S_OK;
        LPWSTR raw = nullptr;
        if (SUCCEEDED(args->get_Uri(&raw)) && !IsPageURL(TakeCoTaskString(raw))) {
          args->put_Cancel(TRUE);
        }
        return S_OK;
      }).get(),
      &token);
  // The page's process died: the page comes back once; a second death soon after shows a
  // plain message with the log's place.
  view->add_ProcessFailed(
      ProcessFailed::New([weak](wv2::ICoreWebView2*, auto* args) -> HRESULT {
        auto s = weak.lock();
        if (!s || !s->view) return S_OK;
        wv2::ProcessFailedKind kind = wv2::kRenderProcessExited;
        if (args != nullptr) args->get_ProcessFailedKind(&kind);
        // Other processes (the GPU's, helpers, a frame's) come back on their own.
        if (kind != wv2::kBrowserProcessExited && kind != wv2::kRenderProcessExited &&
            kind != wv2::kRenderProcessUnresponsive) {
          return S_OK;
        }
        if (kind == wv2::kBrowserProcessExited) {
          // The whole view is gone with it: nothing in the window can show a page again.
          Fail(*s, base::Errorf("окно: процесс WebView2 завершился; подробности в журнале: {}",
                                s->opt.logPlace));
          return S_OK;
        }
        const bool reload = s->crashes.ShouldReload(PageCrashes::Clock::now());
        base::Logf("окно: процесс страницы {}; {}",
                   kind == wv2::kRenderProcessUnresponsive ? "не отвечает" : "завершился",
                   reload ? "страница загружается заново" : "показано сообщение об ошибке");
        if (reload) {
          s->view->Navigate(Widen(std::string(pageOrigin) + "index.html").c_str());
        } else {
          s->showingCrashPage = true;
          s->view->NavigateToString(Widen(CrashPageHtml(s->opt.logPlace)).c_str());
        }
        return S_OK;
      }).get(),
      &token);
  // Nothing opens a second window.
  view->add_NewWindowRequested(
      NewWindowRequested::New([](wv2::ICoreWebView2*, auto* args) -> HRESULT {
        args->put_Handled(TRUE);
        return S_OK;
      }).get(),
      &token);

  // The bridge must be in place before the page's own scripts run, so the page is opened
  // only once the script is registered.
  std::wstring bridge = Widen(BridgeScript(st->opt.objectName, st->opt.methods));
  view->AddScriptToExecuteOnDocumentCreated(
      bridge.c_str(), ScriptAdded::New([weak](HRESULT hr, LPCWSTR) -> HRESULT {
                        auto s = weak.lock();
                        if (!s || !s->view) return S_OK;
                        if (FAILED(hr)) {
                          Fail(*s, hresultError("не удалось подключить страницу", hr));
                          return S_OK;
                        }
                        s->view->Navigate(Widen(std::string(pageOrigin) + "index.html").c_str());
                        return S_OK;
                      }).get());
}

HRESULT onController(const StatePtr& st, HRESULT hr, wv2::ICoreWebView2Controller* controller) {
  if (st->window == nullptr) return S_OK;  // closed while the view was being made
  if (FAILED(hr) || controller == nullptr) {
    Fail(*st, hresultError("не удалось создать окно WebView2", FAILED(hr) ? hr : E_POINTER));
    return S_OK;
  }
  st->controller = ComPtr<wv2::ICoreWebView2Controller>::Retain(controller);
  if (auto c2 =
          st->controller.As<wv2::ICoreWebView2Controller2>(wv2::ICoreWebView2Controller2::iid)) {
    // Only opaque or fully transparent backgrounds are accepted; the window is opaque.
    const Colour& bg = st->opt.background;
    c2->put_DefaultBackgroundColor(wv2::Color{255, bg.r, bg.g, bg.b});
  }
  if (FAILED(controller->get_CoreWebView2(st->view.put())) || !st->view) {
    Fail(*st, hresultError("не удалось создать окно WebView2", E_NOINTERFACE));
    return S_OK;
  }
  RECT rc;
  GetClientRect(st->window, &rc);
  controller->put_Bounds(rc);
  controller->put_IsVisible(TRUE);
  configureView(st);
  if (GetForegroundWindow() == st->window) {
    controller->MoveFocus(wv2::kMoveFocusProgrammatic);
  }
  return S_OK;
}

HRESULT onEnvironment(const StatePtr& st, HRESULT hr, wv2::ICoreWebView2Environment* env) {
  if (st->window == nullptr) return S_OK;
  if (FAILED(hr) || env == nullptr) {
    Fail(*st, hresultError("не удалось запустить среду WebView2", FAILED(hr) ? hr : E_POINTER));
    return S_OK;
  }
  st->env = ComPtr<wv2::ICoreWebView2Environment>::Retain(env);
  WeakState weak = st;
  hr = env->CreateCoreWebView2Controller(
      st->window,
      ControllerDone::New([weak](HRESULT res, wv2::ICoreWebView2Controller* c) -> HRESULT {
        auto s = weak.lock();
        return s ? onController(s, res, c) : S_OK;
      }).get());
  if (FAILED(hr)) Fail(*st, hresultError("не удалось создать окно WebView2", hr));
  return S_OK;
}

}  // namespace

base::Error StartWebView(const StatePtr& st, const Loader& loader) {
  // Its profile (cache, storage) lives with the launcher's settings, not beside the
  // executable, which may sit in a folder the user can't write to.
  std::wstring dataDir = (platform::ConfigDir() / "WebView2").wstring();
  WeakState weak = st;
  HRESULT hr = loader.createEnvironment()(
      nullptr, dataDir.c_str(), nullptr,
      EnvironmentDone::New([weak](HRESULT res, wv2::ICoreWebView2Environment* env) -> HRESULT {
        auto s = weak.lock();
        return s ? onEnvironment(s, res, env) : S_OK;
      }).get());
  if (FAILED(hr)) return hresultError("не удалось запустить среду WebView2", hr);
  return {};
}

void Evaluate(Shell::State& st, const std::string& script,
              std::function<void(base::Result<std::string>)> done) {
  if (!st.view) {
    if (done) done(base::Errorf("no page"));
    return;
  }
  std::wstring text = Widen(script);
  HRESULT hr = st.view->ExecuteScript(
      text.c_str(), ScriptDone::New([done](HRESULT res, LPCWSTR json) -> HRESULT {
                      if (!done) return S_OK;
                      if (FAILED(res)) {
                        done(hresultError("script failed", res));
                      } else {
                        done(json != nullptr ? Narrow(json) : std::string("null"));
                      }
                      return S_OK;
                    }).get());
  if (FAILED(hr) && done) done(hresultError("script failed", hr));
}

void CloseWebView(Shell::State& st) {
  st.view.reset();
  if (st.controller) st.controller->Close();
  st.controller.reset();
  st.env.reset();
}

}  // namespace shell::win
