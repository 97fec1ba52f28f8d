/*
 * Parses JSON without exceptions, looks keys up leniently and writes values with its own encoder.
 * Encode() walks the tree recursively and hands texts to AppendString and fractional numbers to
 * AppendNumber. On the reading side the ReadField overloads share ReadInto, which joins FindKey
 * with one of the strict As... readers, so the type rules live in those readers alone.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace base {
namespace {

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such numbers; write what a reader can take
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Plain digits are used from 1e-6 up to just below 1e21, so 64 characters are ample. Zero is
  // excluded since it would otherwise count as tiny and come out as "0e+00".
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // e-07 -> e-7, as the usual shortest form writes it
  size_t n = s.size();
  // to_chars writes at least two exponent digits: in "1.5e-07" the 0 stands at n - 2, and erasing
  // it gives "1.5e-7". An exponent such as e-10 has no leading 0 and stays.
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  out += s;
}

void AppendString(std::string& out, const std::string& s) {
  // The library adds the quotes and the standard escapes; the replace handler turns invalid UTF-8
  // into U+FFFD where the default would throw. The loop below then handles the characters that the
  // library leaves as they are.
  std::string quoted = Json(s).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  for (size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < quoted.size() && quoted[i + 1] == '\x80' &&
               (quoted[i + 2] == '\xA8' || quoted[i + 2] == '\xA9')) {
      // line and paragraph separators end a line in some script engines
      out += quoted[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The separator takes three bytes; the loop's own step covers the third.
      i += 2;
    } else {
      out += c;
    }
  }
}

// depth is the level of v itself: its children go one level deeper and its closing bracket returns
// to depth. With indent 2, the 1 in {"a":[1]} gets four blanks, the "]" two and the "}" none.
void Encode(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int level) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, it.key());
        out += indent > 0 ? ": " : ":";
        Encode(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Encode(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::string: AppendString(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::number_float: AppendNumber(out, v.get<double>()); return;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    // Kept apart from the signed case so that values above INT64_MAX aren't printed as negative.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    default: out += "null";
  }
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value instead.
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return Error::New("invalid JSON");
  return v;
}

// The pointer leads into obj, so it is valid only while obj lives and isn't changed.
const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &exact.value();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string EncodeJson(const Json& value, int indent) {
  std::string out;
  Encode(out, value, indent, 0);
  return out;
}

std::optional<std::string> AsString(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> AsBool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<int64_t> AsInt64(const Json& v) {
  // is_number_integer() is also true for unsigned values, hence the second test. The parser stores
  // 5 as unsigned, so it takes the branch below, while -5 is returned here.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast, so it gives
    // nothing. A number written as 2.0 is a float and ends up at the last return.
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::optional<double> AsDouble(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

namespace {
// The result tells whether the type was acceptable, not whether out was set: a missing key, null
// or an obj that isn't an object returns true and leaves the caller's default in out.
template <class T, class Reader>
bool ReadInto(const Json& obj, std::string_view key, T& out, Reader read) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return true;
  auto got = read(*v);
  if (!got) return false;
  out = *got;
  return true;
}
}  // namespace

bool ReadField(const Json& obj, std::string_view key, std::string& out) {
  return ReadInto(obj, key, out, AsString);
}
bool ReadField(const Json& obj, std::string_view key, bool& out) {
  return ReadInto(obj, key, out, AsBool);
}
bool ReadField(const Json& obj, std::string_view key, int64_t& out) {
  return ReadInto(obj, key, out, AsInt64);
}
bool ReadField(const Json& obj, std::string_view key, double& out) {
  return ReadInto(obj, key, out, AsDouble);
}

}  // namespace base
