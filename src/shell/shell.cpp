#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "platform/platform.h"
#include "shell/page_crash.h"

namespace shell {

namespace {

constexpr const char* scheme = "ashfen";
constexpr std::string_view origin = "ashfen://app/";

// A folder dialog's answer, handed from the main thread to the task that asked.
struct FolderRequest {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> answer;  // guarded by mu

  void finish(std::string value) {
    std::lock_guard lock(mu);
    if (!answer) answer = std::move(value);
    cv.notify_all();
  }
  std::string wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }
};

}  // namespace

struct Shell::State {
  Options opt;  // set by Run before the window exists; read-only afterwards

  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  struct {
    bool down = false;
    guint button = 0;
    gdouble xRoot = 0, yRoot = 0;
    guint32 time = 0;
  } press;
  PageCrashes crashes;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool started = false;  // the start-up hook has returned
  bool closing = false;  // the window closed: no new tasks, no new dialogs
  int tasks = 0;         // page calls and hooks still running
  std::vector<std::shared_ptr<FolderRequest>> folders;

  base::Derived life = base::WithCancel(base::Context::Background());
};

namespace {

using StatePtr = std::shared_ptr<Shell::State>;

// Runs fn on the main loop. Safe from any thread; fn runs only while the loop runs.
void post(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs fn on a thread of its own, counted so that Run can wait for it. False when the shell
// is closing and fn was not started.
bool startTask(const StatePtr& st, std::function<void()> fn) {
  {
    std::lock_guard lock(st->mu);
    if (st->closing) return false;
    ++st->tasks;
  }
  std::thread([st, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(st->mu);
    --st->tasks;
    st->cv.notify_all();
  }).detach();
  return true;
}

void evaluate(const StatePtr& st, const std::string& script) {
  if (st->view == nullptr) return;
  webkit_web_view_evaluate_javascript(st->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void onCall(const StatePtr& st, PageCall call) {
  bool started = startTask(st, [st, call = std::move(call)] {
    {
      // Page calls may need what the start-up hook sets up.
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->started; });
    }
    base::Result<base::Json> r = Invoke(st->opt.methods, call);
    std::string script = SettleScript(call.id, r);
    post([st, script = std::move(script)] { evaluate(st, script); });
  });
  (void)started;  // a call that arrives while closing is dropped with the page
}

void onDrag(const StatePtr& st) {
  // The press may already be over by the time the page's message arrives; a move started
  // then would wait for a release that never comes.
  if (st->window == nullptr || !st->press.down) return;
  gtk_window_begin_move_drag(GTK_WINDOW(st->window), static_cast<gint>(st->press.button),
                             static_cast<gint>(st->press.xRoot), static_cast<gint>(st->press.yRoot),
                             st->press.time);
  st->press.down = false;
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  const StatePtr& st = *static_cast<StatePtr*>(data);
  if (st->view == nullptr) return;
  // Only the embedded page may call the core.
  const char* uri = webkit_web_view_get_uri(st->view);
  if (uri == nullptr || !base::HasPrefix(uri, origin)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto msg = ParsePageMessage(text);
  g_free(text);
  if (!msg.ok()) {
    base::Logf("окно: {}", msg.error().text());
    return;
  }
  if (auto* call = std::get_if<PageCall>(&*msg)) {
    onCall(st, std::move(*call));
  } else {
    onDrag(st);
  }
}

gboolean onButton(GtkWidget*, GdkEventButton* e, gpointer data) {
  const StatePtr& st = *static_cast<StatePtr*>(data);
  if (e->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (e->type == GDK_BUTTON_PRESS) {
    st->press = {true, e->button, e->x_root, e->y_root, e->time};
  } else if (e->type == GDK_BUTTON_RELEASE) {
    st->press.down = false;
  }
  return FALSE;  // the page still gets every press and release
}

void onSchemeRequest(WebKitURISchemeRequest* req, gpointer data) {
  const StatePtr& st = *static_cast<StatePtr*>(data);
  const char* rawPath = webkit_uri_scheme_request_get_path(req);
  char* decoded = g_uri_unescape_string(rawPath != nullptr ? rawPath : "", nullptr);
  std::string path = decoded != nullptr ? decoded : "";
  g_free(decoded);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);

  const Asset* asset = FindAsset(st->opt.assets, path);
  if (asset == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The bytes live in the executable for the whole run, so the stream borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  std::string mime(asset->mime);
  std::string bare = mime.substr(0, mime.find(';'));
  webkit_uri_scheme_response_set_content_type(resp, bare.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// The page stays on its own origin: links and scripts can't take the window elsewhere,
// and nothing opens a second window. Addresses go to the browser through OpenURL.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !base::HasPrefix(uri, origin)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;  // no "Reload" or "Inspect" in a launcher
}

// The page's process died: the page comes back, or a plain message when it died just before.
void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
  auto& st = *static_cast<StatePtr*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // our own doing
  const bool reload = st->crashes.ShouldReload(PageCrashes::Clock::now());
  base::Logf("окно: процесс страницы завершился ({}); {}",
             reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "не хватило памяти" : "сбой",
             reload ? "страница загружается заново" : "показано сообщение об ошибке");
  if (reload) {
    webkit_web_view_load_uri(view, (std::string(origin) + "index.html").c_str());
  } else {
    // Within the page's origin: the navigation rules let nothing else in.
    webkit_web_view_load_html(view, CrashPageHtml(st->opt.logPlace).c_str(),
                              (std::string(origin) + "crashed.html").c_str());
  }
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) {
  gtk_main_quit();
  return TRUE;  // the window goes away in Run, after the shutdown hook
}

void applyBackground(GtkWidget* window, const Colour& c) {
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", c.r, c.g,
                                 c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// Waits until no task runs, keeping the main loop turning so that tasks waiting for it
// (answers, dialogs refused while closing) can finish.
void drainTasks(const StatePtr& st) {
  while (true) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::unique_lock lock(st->mu);
    if (st->cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return st->tasks == 0; })) {
      return;
    }
  }
}

}  // namespace

Shell::Shell() : st_(std::make_shared<State>()) {}

Shell::~Shell() = default;

base::Error Shell::Run(Options opt) {
  const StatePtr& st = st_;
  st->opt = std::move(opt);
  const Options& o = st->opt;

  // The lock comes before the display: a second start needs no window to hand itself over.
  std::unique_ptr<platform::InstanceLock> lock;
  if (!o.singleInstanceId.empty()) {
    auto onSecond = o.onSecondInstance;
    auto taken = platform::TakeInstanceLock(o.singleInstanceId, o.singleInstanceScope, o.args,
                                            [onSecond](platform::SecondStart s) {
                                              if (onSecond) onSecond(s);
                                            });
    if (!taken.ok()) {
      // Better two windows than none.
      base::Logf("окно: {}", taken.error().text());
    } else if (*taken == nullptr) {
      return {};
    } else {
      lock = std::move(*taken);
    }
  }

  if (!o.appId.empty()) g_set_prgname(o.appId.c_str());
  // The DMA-BUF renderer paints nothing on displays without GPU buffer sharing (virtual
  // displays, some drivers). The page is light enough for the fallback everywhere; a user
  // who sets the variable keeps the choice.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return base::Errorf("окно: нет доступа к дисплею");
  if (o.darkTheme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }

  // The handlers' reference. It lives as long as the process: the scheme stays registered
  // on the default web context, which is never released.
  auto* keep = new StatePtr(st);

  WebKitWebContext* webContext = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(webContext, scheme, onSchemeRequest, keep, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(webContext), scheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content,
                   (std::string("script-message-received::") + std::string(messageChannel)).c_str(),
                   G_CALLBACK(onScriptMessage), keep);
  webkit_user_content_manager_register_script_message_handler(content,
                                                              std::string(messageChannel).c_str());
  std::string bridge = BridgeScript(o.objectName, o.methods);
  const gchar* allowed[] = {"ashfen://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  gtk_widget_set_size_request(window, o.width, o.height);
  gtk_window_set_resizable(GTK_WINDOW(window), o.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), o.frameless ? FALSE : TRUE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  applyBackground(window, o.background);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), nullptr);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  GdkRGBA bg{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0,
             o.background.a / 255.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), keep);
  g_signal_connect(view, "button-press-event", G_CALLBACK(onButton), keep);
  g_signal_connect(view, "button-release-event", G_CALLBACK(onButton), keep);
  gtk_container_add(GTK_CONTAINER(window), view);

  st->window = window;
  st->view = WEBKIT_WEB_VIEW(view);
  webkit_web_view_load_uri(st->view, (std::string(origin) + "index.html").c_str());
  gtk_widget_show_all(window);

  startTask(st, [st] {
    if (st->opt.onStartup) st->opt.onStartup(st->life.ctx);
    std::lock_guard lock2(st->mu);
    st->started = true;
    st->cv.notify_all();
  });

  gtk_main();

  {
    std::lock_guard lock2(st->mu);
    st->closing = true;
    for (auto& f : st->folders) f->finish("");
  }
  gtk_widget_hide(window);
  // Cancelled before anything waits for them: a page call in flight (news, an update check)
  // would otherwise keep the process alive for its whole time limit.
  st->life.cancel();
  // The window is gone, so the next start must open its own rather than be handed to a
  // process that is only finishing its tasks.
  lock.reset();
  {
    // The shutdown hook is a task like the others, except that closing does not refuse it.
    std::lock_guard lock2(st->mu);
    ++st->tasks;
  }
  std::thread([st] {
    if (st->opt.onShutdown) st->opt.onShutdown();
    std::lock_guard lock2(st->mu);
    --st->tasks;
    st->cv.notify_all();
  }).detach();
  drainTasks(st);

  st->view = nullptr;
  st->window = nullptr;
  gtk_widget_destroy(window);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return {};
}

void Shell::Emit(std::string_view event, const base::Json& payload) {
  post([st = st_, script = EmitScript(event, payload)] { evaluate(st, script); });
}

void Shell::Quit() {
  post([st = st_] {
    if (st->window != nullptr) gtk_main_quit();
  });
}

void Shell::Minimise() {
  post([st = st_] {
    if (st->window != nullptr) gtk_window_iconify(GTK_WINDOW(st->window));
  });
}

void Shell::Unminimise() {
  post([st = st_] {
    if (st->window != nullptr) gtk_window_deiconify(GTK_WINDOW(st->window));
  });
}

void Shell::Show() {
  post([st = st_] {
    if (st->window == nullptr) return;
    gtk_widget_show(st->window);
    gtk_window_present(GTK_WINDOW(st->window));
  });
}

base::Result<std::string> Shell::ChooseFolder(const std::string& title,
                                              const std::string& startDir) {
  auto req = std::make_shared<FolderRequest>();
  {
    std::lock_guard lock(st_->mu);
    if (st_->closing) return std::string();
    st_->folders.push_back(req);
  }
  post([st = st_, req, title, startDir] {
    bool closing;
    {
      std::lock_guard lock(st->mu);
      closing = st->closing;
    }
    if (closing || st->window == nullptr) {
      req->finish("");
      return;
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), GTK_WINDOW(st->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Отмена",
        GTK_RESPONSE_CANCEL, "_Выбрать", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    // Start in the folder, or in the nearest folder above it that exists.
    std::error_code ec;
    std::filesystem::path dir = startDir;
    while (!dir.empty() && !std::filesystem::is_directory(dir, ec) && dir != dir.parent_path()) {
      dir = dir.parent_path();
    }
    if (!dir.empty()) gtk_file_chooser_set_current_folder(chooser, dir.c_str());

    auto* keepReq = new std::shared_ptr<FolderRequest>(req);
    g_signal_connect_data(dialog, "response",
                          G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                            auto& r = *static_cast<std::shared_ptr<FolderRequest>*>(data);
                            std::string chosen;
                            if (response == GTK_RESPONSE_ACCEPT) {
                              if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                chosen = name;
                                g_free(name);
                              }
                            }
                            r->finish(std::move(chosen));
                            gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          keepReq, nullptr, G_CONNECT_DEFAULT);
    // Destroyed without an answer (the window went first): the user chose nothing.
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
          static_cast<std::shared_ptr<FolderRequest>*>(data)->get()->finish("");
        }),
        keepReq,
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<FolderRequest>*>(data); },
        G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
  });
  std::string answer = req->wait();
  {
    std::lock_guard lock(st_->mu);
    std::erase(st_->folders, req);
  }
  return answer;
}

void Shell::OpenURL(const std::string& url) {
  base::Error err = platform::OpenInBrowser(url);
  if (!err.ok()) base::Logf("окно: {}", err.text());
}

void Shell::EvalScript(std::string script, std::function<void(base::Result<std::string>)> done) {
  post([st = st_, script = std::move(script), done = std::move(done)] {
    if (st->view == nullptr) {
      done(base::Errorf("no page"));
      return;
    }
    auto* keepDone = new std::function<void(base::Result<std::string>)>(done);
    webkit_web_view_evaluate_javascript(
        st->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(base::Result<std::string>)>> cb(
              static_cast<std::function<void(base::Result<std::string>)>*>(data));
          GError* err = nullptr;
          JSCValue* v =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (v == nullptr) {
            std::string text = err != nullptr ? err->message : "script failed";
            if (err != nullptr) g_error_free(err);
            (*cb)(base::Errorf("{}", text));
            return;
          }
          char* json = jsc_value_to_json(v, 0);
          std::string out = json != nullptr ? json : "null";
          g_free(json);
          g_object_unref(v);
          (*cb)(out);
        },
        keepDone);
  });
}

}  // namespace shell
