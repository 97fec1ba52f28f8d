/*
 * Converts a second start to JSON text and back; both directions must use the same field names.
 */
#include "platform/second_start.h"

#include "base/json.h"

namespace platform {

std::string EncodeSecondStart(const SecondStart& s) {
  base::Json j = base::Json::object();
  j["args"] = s.args;
  j["workdir"] = s.workdir;
  return base::EncodeJson(j);
}

std::optional<SecondStart> DecodeSecondStart(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok() || !doc->is_object()) return {};
  SecondStart s;
  if (!base::ReadField(*doc, "workdir", s.workdir)) return {};
  // Missing or non-array args leave the list empty, but one non-text element rejects the whole
  // message.
  if (const base::Json* args = base::FindKey(*doc, "args"); args && args->is_array()) {
    for (const auto& a : *args) {
      auto arg = base::AsString(a);
      if (!arg) return {};
      s.args.push_back(*arg);
    }
  }
  return s;
}

}  // namespace platform
