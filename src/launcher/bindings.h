#pragma once

// The methods of App that the page can call, with the decoding of their JSON arguments
// and the encoding of their results. Independent of any window, so tests call them
// directly.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "launcher/app.h"

namespace launcher {

// One bound method: takes the call's arguments as a JSON array, returns the result as JSON
// (null when the method has none) or the error whose text the page receives.
struct Binding {
  std::string name;
  std::function<base::Result<base::Json>(const base::Json& args)> call;
};

// The methods of app under the names the page uses. Arguments are decoded into fresh
// values (keys missing from an object take empty text, 0 or false); a wrong number of
// arguments or a value that doesn't decode fails the call before the method runs.
// app must outlive the bindings.
std::vector<Binding> Bindings(App& app);

}  // namespace launcher
