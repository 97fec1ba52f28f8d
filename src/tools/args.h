#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tools {

// Exit statuses of the tool.
inline constexpr int exitOK = 0;
inline constexpr int exitFailure = 1;      // the error's text is on standard error
inline constexpr int exitUsage = 2;        // unknown option, missing or malformed value
inline constexpr int exitInterrupt = 130;  // cancelled by SIGINT or SIGTERM

// One option a command accepts: "--name VALUE" or "--name=VALUE" when it takes a value,
// "--name" alone when it is a switch.
struct OptionDef {
  std::string_view name;  // without the dashes
  bool value = true;
  bool repeatable = false;
};

// A command line after parsing. Usage errors carry a text for the user and lead to exit 2.
class Args {
 public:
  // Reads args (the words after the command). Words that are not options are positional;
  // "--" makes every following word positional.
  static base::Result<Args> Parse(const std::vector<std::string>& args,
                                  const std::vector<OptionDef>& defs);

  bool Has(std::string_view name) const;
  // The value of a single option; nothing when absent.
  std::optional<std::string> Get(std::string_view name) const;
  // Every value of a repeatable option, in order.
  std::vector<std::string> All(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }

  // The value of a required option, or a usage error naming it.
  base::Result<std::string> Required(std::string_view name) const;
  // A decimal integer (a whole word, sign allowed), or a usage error naming the option.
  base::Result<std::optional<int64_t>> Int(std::string_view name) const;
  // A finite decimal number, fractions allowed, or a usage error naming the option.
  base::Result<std::optional<double>> Number(std::string_view name) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  std::vector<std::string> positional_;
};

}  // namespace tools
