#include "platform/env.h"

#include <cstdlib>

namespace zarvo::platform {

std::optional<std::string> lookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace zarvo::platform
