/*
 * Turns the words after a command into named values and positional words, then hands them out by
 * type. Parse checks each word against the command's option list and stops at the first usage
 * error, so an Args exists only for a well-formed line. The readers share one lookup: Required,
 * Int and Number go through Get, and the numeric two tell an absent option (an empty optional)
 * from a malformed one (an error).
 */
#include "tools/args.h"

#include <charconv>
#include <cmath>

namespace tools {

base::Result<Args> Args::Parse(const std::vector<std::string>& args,
                               const std::vector<OptionDef>& defs) {
  Args out;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A lone "-" and an empty word are too short to be options and count as positional.
    if (optionsEnded || word.size() < 2 || word[0] != '-') {
      out.positional_.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view body(word);
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    std::optional<std::string> inlineValue;
    // Only the first "=" splits, so "--key=a=b" gives key the value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inlineValue = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    const OptionDef* def = nullptr;
    for (const auto& s : defs) {
      if (s.name == body) def = &s;
    }
    if (def == nullptr) return base::Errorf("неизвестный параметр {}", word);
    std::string name(body);
    if (!def->repeatable && out.values_.contains(name)) {
      return base::Errorf("параметр --{} указан дважды", name);
    }
    if (!def->value) {
      if (inlineValue) return base::Errorf("параметр --{} не принимает значения", name);
      // A switch is stored with one empty value, so Has sees it and Get returns "".
      out.values_[name].emplace_back();
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) return base::Errorf("параметру --{} нужно значение", name);
      // The next word is taken whatever it looks like: "--limit -5" gives "-5".
      inlineValue = args[++i];
    }
    out.values_[name].push_back(*inlineValue);
  }
  return out;
}

bool Args::Has(std::string_view name) const { return values_.find(name) != values_.end(); }

std::optional<std::string> Args::Get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> Args::All(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

base::Result<std::string> Args::Required(std::string_view name) const {
  auto v = Get(name);
  if (!v) return base::Errorf("не указан параметр --{}", name);
  return *v;
}

base::Result<std::optional<int64_t>> Args::Int(std::string_view name) const {
  auto v = Get(name);
  if (!v) return std::optional<int64_t>();
  int64_t n = 0;
  const char* end = v->data() + v->size();
  auto [ptr, ec] = std::from_chars(v->data(), end, n);
  // from_chars stops at the first foreign character, so "12x" leaves ptr before end; an overflow
  // sets ec.
  if (v->empty() || ec != std::errc() || ptr != end) {
    return base::Errorf("--{}: нужно целое число, а не {}", name, *v);
  }
  return std::optional<int64_t>(n);
}

base::Result<std::optional<double>> Args::Number(std::string_view name) const {
  auto v = Get(name);
  if (!v) return std::optional<double>();
  double x = 0;
  const char* end = v->data() + v->size();
  // With the fixed format "1e3" stops at the "e" and is refused; "inf" and "nan" still parse,
  // hence isfinite.
  auto [ptr, ec] = std::from_chars(v->data(), end, x, std::chars_format::fixed);
  if (v->empty() || ec != std::errc() || ptr != end || !std::isfinite(x)) {
    return base::Errorf("--{}: нужно число, а не {}", name, *v);
  }
  return std::optional<double>(x);
}

}  // namespace tools
