// The process environment, as UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::platform {

// The variable's value; empty optional when it is unset. Never blocks.
std::optional<std::string> lookupEnv(std::string_view name);

// Sets (or, with nullopt, removes) a variable. The agent never writes its environment: tests only.
void setEnvForTest(std::string_view name, const std::optional<std::string>& value);

}  // namespace zarvo::platform
