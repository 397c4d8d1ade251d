// Stand-ins until the Windows platform work brings BCrypt (CNG) implementations.
#include "platform/crypto.h"

namespace zarvo::platform {

Expected<std::string> sha256(std::string_view) { return fail(Error::notImplementedOnPlatform("sha256")); }

Expected<std::string> aes256GcmSeal(std::string_view, std::string_view, std::string_view) {
  return fail(Error::notImplementedOnPlatform("aes-256-gcm"));
}

Expected<std::string> aes256GcmOpen(std::string_view, std::string_view, std::string_view) {
  return fail(Error::notImplementedOnPlatform("aes-256-gcm"));
}

Expected<std::string> secureRandomBytes(std::size_t) {
  return fail(Error::notImplementedOnPlatform("secure random"));
}

}  // namespace zarvo::platform
