#pragma once

// The message a second start sends to the running instance, the same on every system: one
// JSON object with its arguments and working folder. Internal to the platform module.

#include <optional>
#include <string>
#include <string_view>

#include "platform/single_instance.h"

namespace platform {

std::string EncodeSecondStart(const SecondStart& s);
// Nothing for a message that isn't one (wrong shape, a non-text argument).
std::optional<SecondStart> DecodeSecondStart(std::string_view text);

}  // namespace platform
