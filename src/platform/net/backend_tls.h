// The backend clients' TLS layer with the layer maker passed in, so tests can see what the
// clients do when the platform cannot build a layer around their client certificate.
#pragma once

#include <functional>
#include <memory>

#include "platform/http.h"
#include "platform/net/stream.h"

namespace zarvo::platform::net {

using TlsLayerMaker = std::function<Expected<std::shared_ptr<TlsLayer>>(std::shared_ptr<const TrustedRoots>,
                                                                         std::shared_ptr<const ClientIdentity>)>;

// newHTTPClient, with its TLS layer made by makeLayer (newHTTPClient passes newTlsLayer).
std::shared_ptr<HttpClient> newBackendHttpClient(const HttpClientConfig& config, const TlsLayerMaker& makeLayer);

}  // namespace zarvo::platform::net
