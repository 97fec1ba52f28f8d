#pragma once

// The page's side of the shell, without any window: the script that gives the page its
// bound object, the messages the page sends back, and the scripts that answer it. Kept
// apart from the window so it can be tested without a display.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace shell {

// A method the page can call. It gets the call's arguments as one JSON array and returns
// its result, or a null Json for "no result" (the page's promise resolves with undefined).
// An error rejects the page's promise with the error's text alone.
using Method = std::function<base::Result<base::Json>(const base::Json& args)>;

struct BoundMethod {
  std::string name;
  Method fn;
};

// The name under which the page's messages reach the shell.
inline constexpr std::string_view messageChannel = "ashfen";

// The script run in the page before its own: defines window[objectName] with one method per
// bound method (each returns a promise) and on(event, handler), and starts a window move
// on primary-button presses over elements whose computed "--app-region" is "drag".
std::string BridgeScript(std::string_view objectName, const std::vector<BoundMethod>& methods);

// A method call from the page: id pairs it with its answer.
struct PageCall {
  int64_t id = 0;
  std::string method;
  base::Json args;  // always an array
};
// A primary-button press over the drag region.
struct PageDrag {};
using PageMessage = std::variant<PageCall, PageDrag>;

// Reads one message the bridge script posted. Anything else is an error.
base::Result<PageMessage> ParsePageMessage(std::string_view text);

// Runs the named method; an unknown name is an error.
base::Result<base::Json> Invoke(const std::vector<BoundMethod>& methods, const PageCall& call);

// The script that settles the page's promise for call id with r.
std::string SettleScript(int64_t id, const base::Result<base::Json>& r);

// The script that hands an event to the page's handlers.
std::string EmitScript(std::string_view event, const base::Json& payload);

}  // namespace shell
