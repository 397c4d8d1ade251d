// The process environment, as UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::platform {

// The variable's value; empty optional when it is unset. Never blocks.
std::optional<std::string> lookupEnv(std::string_view name);

}  // namespace zarvo::platform
