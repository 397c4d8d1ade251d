// The Error for a failed POSIX call, for the platform's own .cpp files.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.h"

namespace zarvo::platform::posix {

// "<op>: <strerror text>", with the code the errno stands for. Call it with errno as captured
// on the line after the failed call.
inline Error errnoError(int err, const std::string& op) {
  std::string text = op + ": " + std::strerror(err);
  switch (err) {
    case ENOENT: return Error::notFound(text);
    case EACCES:
    case EPERM: return Error::permissionDenied(text);
    case EEXIST: return Error::alreadyExists(text);
    default: return Error::unavailable(text);
  }
}

}  // namespace zarvo::platform::posix
