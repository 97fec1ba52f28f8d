/*
 * Builds the scripts that run in the page and reads the messages that come back. A call on the
 * bound object is posted with an id, ParsePageMessage turns it into a PageCall, Invoke runs the
 * method, and SettleScript carries the result back to the promise waiting under that id. Events go
 * one way, through EmitScript. These functions keep no state here: the waiting promises and event
 * handlers live inside the page's script.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

namespace shell {

namespace {

// Where the answers to the page go: a frozen, hidden property, so the page's own code
// can't replace it by accident.
constexpr std::string_view hooksName = "__ashfenShellHooks";

// The @...@ marks are filled in by BridgeScript with JSON text, which brings its own quotes. A
// promise is stored in pending before its message is posted, so an answer always finds it; settle
// removes it first, so a second answer for the same id does nothing.
constexpr std::string_view bridgeTemplate = R"JS((() => {
  'use strict';
  // WebView2 gives every page one message port; WebKitGTK has a handler per name.
  const channel = window.chrome && window.chrome.webview
    ? window.chrome.webview : window.webkit.messageHandlers[@CHANNEL@];
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;
  const api = {};
  for (const name of @METHODS@) {
    api[name] = (...args) => new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post({ id, method: name, args });
      } catch (e) {
        pending.delete(id);
        reject(String((e && e.message) || e));
      }
    });
  }
  api.on = (event, handler) => {
    if (typeof handler !== 'function') return;
    if (!handlers.has(event)) handlers.set(event, []);
    handlers.get(event).push(handler);
  };
  Object.defineProperty(window, @OBJECT@, { value: Object.freeze(api), enumerable: true });
  Object.defineProperty(window, @HOOKS@, {
    value: Object.freeze({
      settle(id, ok, value) {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (ok) p.resolve(value); else p.reject(value);
      },
      emit(event, payload) {
        for (const handler of handlers.get(event) || []) {
          // One failing handler must not keep the event from the others.
          try { handler(payload); } catch (e) { console.error(e); }
        }
      },
    }),
  });
  // The window has no frame, so the page marks where it may be dragged from. The press is
  // reported at once; the shell starts the move only while the button is still down.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = getComputedStyle(e.target).getPropertyValue('--app-region').trim();
    if (region !== 'drag') return;
    e.preventDefault();
    post({ drag: true });
  }, true);
})();
)JS";

// The search resumes after the inserted text, so a replacement that contains the mark itself can't
// make the loop run forever.
std::string replaceAll(std::string s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

}  // namespace

std::string BridgeScript(std::string_view objectName, const std::vector<BoundMethod>& methods) {
  base::Json names = base::Json::array();
  // Only the names reach the page; the functions stay here and are found again by name in Invoke.
  for (const auto& m : methods) names.push_back(m.name);
  std::string s(bridgeTemplate);
  s = replaceAll(std::move(s), "@CHANNEL@", base::EncodeJson(std::string(messageChannel)));
  s = replaceAll(std::move(s), "@METHODS@", base::EncodeJson(names));
  s = replaceAll(std::move(s), "@OBJECT@", base::EncodeJson(std::string(objectName)));
  s = replaceAll(std::move(s), "@HOOKS@", base::EncodeJson(std::string(hooksName)));
  return s;
}

base::Result<PageMessage> ParsePageMessage(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return base::Wrapf(doc.error(), "page message: {}", doc.error());
  if (!doc->is_object()) return base::Errorf("page message: not an object");
  // Drag messages carry no id or method, so they must be told apart before those are required. The
  // key alone decides; its value isn't read.
  if (doc->contains("drag")) return PageMessage(PageDrag{});
  PageCall call;
  auto id = doc->contains("id") ? base::AsInt64((*doc)["id"]) : std::nullopt;
  auto method = doc->contains("method") ? base::AsString((*doc)["method"]) : std::nullopt;
  if (!id || !method) return base::Errorf("page message: no call id or method");
  call.id = *id;
  call.method = *method;
  // Missing arguments count as an empty list, while arguments of another type are refused below,
  // which keeps the promise that args is an array.
  call.args = doc->contains("args") ? (*doc)["args"] : base::Json::array();
  if (!call.args.is_array()) return base::Errorf("page message: arguments are not a list");
  return PageMessage(std::move(call));
}

base::Result<base::Json> Invoke(const std::vector<BoundMethod>& methods, const PageCall& call) {
  for (const auto& m : methods) {
    // The first match wins, so of two methods bound under one name the later is never run.
    // Exceptions from the method are not caught here.
    if (m.name == call.method) return m.fn(call.args);
  }
  return base::Errorf("unknown method {}", call.method);
}

std::string SettleScript(int64_t id, const base::Result<base::Json>& r) {
  // For call 7 failing with "no disk" this gives settle(7, false, "no disk"), and the page's
  // promise rejects with that string.
  if (!r.ok()) {
    return fmt::format("window.{}.settle({}, false, {});", hooksName, id,
                       base::EncodeJson(r.error().text()));
  }
  // A null result must be caught before encoding, or the promise would resolve with null instead
  // of undefined.
  if (r->is_null()) return fmt::format("window.{}.settle({}, true, undefined);", hooksName, id);
  return fmt::format("window.{}.settle({}, true, {});", hooksName, id, base::EncodeJson(*r));
}

// Both values are encoded as JSON, so quotes and line breaks in them stay inside the script's
// literals. An event without handlers in the page is dropped, not kept for later.
std::string EmitScript(std::string_view event, const base::Json& payload) {
  return fmt::format("window.{}.emit({}, {});", hooksName, base::EncodeJson(std::string(event)),
                     base::EncodeJson(payload));
}

}  // namespace shell
