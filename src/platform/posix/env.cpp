/*
 * Reads process environment variables through getenv, and sets or removes them for tests through
 * setenv and unsetenv.
 */
#include "platform/env.h"

#include <cstdlib>

namespace zarvo::platform {

std::optional<std::string> lookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // An unset variable gives nullopt, which is distinct from one set to an empty string.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void setEnvForTest(std::string_view name, const std::optional<std::string>& value) {
  const std::string n(name);
  if (value) {
    ::setenv(n.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(n.c_str());
  }
}

}  // namespace zarvo::platform
