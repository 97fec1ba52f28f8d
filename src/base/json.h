#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Objects keep the order in which their keys were written.
using Json = nlohmann::ordered_json;

// Parses a whole JSON document. Never throws.
Result<Json> ParseJson(std::string_view text);

// The value under key in obj: an exact match first, otherwise the first key equal to it
// without regard to letter case. Null when obj is not an object or has no such key.
const Json* FindKey(const Json& obj, std::string_view key);

// Encodes a value: compact when indent is 0, otherwise with that many blanks per level and
// one key or element per line. Numbers take their shortest form (0, 2.5, 10), and <, > and &
// inside texts are written as \u003c, \u003e and \u0026 so the result is safe to embed.
std::string EncodeJson(const Json& value, int indent = 0);

// Typed readers for one JSON value. They return nothing for a value of another type:
// a text only from a string, a boolean only from true or false, an integer only from a
// number without a fraction that fits the type, a double from any number.
std::optional<std::string> AsString(const Json& v);
std::optional<bool> AsBool(const Json& v);
std::optional<int64_t> AsInt64(const Json& v);
std::optional<double> AsDouble(const Json& v);

// Reads obj[key] (case-insensitive) into out the forgiving way: a missing key or null
// leaves out as it is, and so does a value of the wrong type. Returns false only for the
// wrong type, so strict readers can reject the whole document instead.
bool ReadField(const Json& obj, std::string_view key, std::string& out);
bool ReadField(const Json& obj, std::string_view key, bool& out);
bool ReadField(const Json& obj, std::string_view key, int64_t& out);
bool ReadField(const Json& obj, std::string_view key, double& out);

}  // namespace base
