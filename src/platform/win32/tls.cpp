// Stand-ins until the Windows platform work brings the Schannel stream and Crypt32 root stores.
// Until then https requests fail with an "not implemented on this platform" error.
#include "platform/net/stream.h"
#include "platform/tls.h"

namespace zarvo::platform {

Expected<std::unique_ptr<TrustedRoots>> newEmptyRoots() {
  return fail(Error::notImplementedOnPlatform("tls root pool"));
}

Expected<std::unique_ptr<TrustedRoots>> newPlatformRoots() {
  return fail(Error::notImplementedOnPlatform("tls root pool"));
}

Expected<std::unique_ptr<ClientIdentity>> loadClientIdentity(const std::string&, const std::string&) {
  return fail(Error::notImplementedOnPlatform("tls client certificate"));
}

namespace net {

Expected<std::shared_ptr<TlsLayer>> newTlsLayer(std::shared_ptr<const TrustedRoots>, std::shared_ptr<const ClientIdentity>) {
  return fail(Error::notImplementedOnPlatform("tls"));
}

}  // namespace net

}  // namespace zarvo::platform
