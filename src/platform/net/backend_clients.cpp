// The two backend HTTP clients and their start-up rules. Written once for both sides; the
// sides differ in their trusted roots and in the texts they log (the core's lower-case
// "warning: " lines and no success lines; the collector side's "ERROR: ", "WARNING: " and
// success lines). Each line is written once, when the client is built at process start.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "platform/files.h"
#include "platform/build_info.h"
#include "platform/http.h"
#include "platform/net/backend_tls.h"
#include "platform/net/http_client.h"
#include "platform/net/stream.h"
#include "platform/tls.h"
#include "platform/websocket.h"

namespace zarvo::platform {

namespace {

bool beginsWithHttps(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  if (url.size() < kHttps.size()) return false;
  for (std::size_t i = 0; i < kHttps.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHttps[i]) return false;
  }
  return true;
}

std::filesystem::path fromUtf8(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

std::string toUtf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Names of the entries directly in dir that end in ".pem" (case-sensitive), in byte order.
// The folder is taken literally: no pattern in it is expanded.
std::vector<std::string> pemFilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(fromUtf8(dir), ec);
  if (ec) return names;
  for (const auto& entry : it) {
    const std::string name = toUtf8(entry.path().filename());
    if (name.size() >= 4 && name.ends_with(".pem")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::shared_ptr<const ClientIdentity> loadIdentity(const HttpClientConfig& c) {
  if (c.clientCert.empty() || c.clientKey.empty()) return nullptr;
  auto id = loadClientIdentity(c.clientCert, c.clientKey);
  if (!id) {
    if (c.side == HttpClientSide::Agent) {
      plainlog::logf("warning: cannot load client cert/key: %s", id.error().text());
    } else {
      plainlog::logf("ERROR: Cannot load client cert/key: %s", id.error().text());
    }
    return nullptr;
  }
  return std::shared_ptr<const ClientIdentity>(std::move(*id));
}

// The agent client: the CA file's certificates only, when it holds any; else the platform's.
std::shared_ptr<TrustedRoots> agentRoots(const HttpClientConfig& c) {
  if (!c.caFile.empty()) {
    auto pem = readFile(c.caFile);
    if (!pem) {
      plainlog::logf("warning: cannot read CA file %s: %s", c.caFile, pem.error().text());
    } else if (auto pool = newEmptyRoots(); pool) {
      if (addPemCertificates(**pool, *pem) > 0) return std::shared_ptr<TrustedRoots>(std::move(*pool));
      plainlog::logf("warning: cannot parse CA file %s", c.caFile);
    }
  }
  auto platformPool = newPlatformRoots();
  if (platformPool) return std::shared_ptr<TrustedRoots>(std::move(*platformPool));
  auto empty = newEmptyRoots();
  return empty ? std::shared_ptr<TrustedRoots>(std::move(*empty)) : nullptr;
}

// `loadCertificateAuthorities`: the platform's pool, plus the CA file, plus each "*.pem" of the
// CA folder in name order.
std::shared_ptr<TrustedRoots> collectorRoots(const HttpClientConfig& c) {
  std::shared_ptr<TrustedRoots> pool;
  if (auto platformPool = newPlatformRoots(); platformPool) {
    pool = std::move(*platformPool);
  } else {
    plainlog::logf("WARNING: Cannot load system cert pool: %s, using empty pool", platformPool.error().text());
    auto empty = newEmptyRoots();
    if (!empty) return nullptr;
    pool = std::move(*empty);
  }
  if (!c.caFile.empty()) {
    auto pem = readFile(c.caFile);
    if (!pem) {
      plainlog::logf("ERROR: Cannot read CA file %s: %s", c.caFile, pem.error().text());
    } else if (addPemCertificates(*pool, *pem) > 0) {
      plainlog::logf("Custom CA certificate loaded from %s", c.caFile);
    } else {
      plainlog::logf("ERROR: Cannot parse CA file %s - invalid PEM format", c.caFile);
    }
  }
  if (!c.caDir.empty()) {
    for (const auto& name : pemFilesIn(c.caDir)) {
      const std::string path = joinPath(c.caDir, name);
      auto pem = readFile(path);
      if (!pem) continue;
      if (addPemCertificates(*pool, *pem) > 0) plainlog::logf("Loaded CA certificate from %s", path);
    }
  }
  return pool;
}

}  // namespace

namespace net {

std::shared_ptr<HttpClient> newBackendHttpClient(const HttpClientConfig& config, const TlsLayerMaker& makeLayer) {
  BeastClientOptions o;
  o.clock = config.clock;
  o.timeout = config.timeout;
  if (beginsWithHttps(config.baseUrl)) {
    std::shared_ptr<TrustedRoots> roots =
        config.side == HttpClientSide::Agent ? agentRoots(config) : collectorRoots(config);
    std::shared_ptr<const ClientIdentity> identity = loadIdentity(config);
    Expected<std::shared_ptr<TlsLayer>> layer = fail(Error::unavailable("tls: no root pool"));
    // A certificate pair that loaded but cannot be used fails the layer: sending without it
    // would quietly drop the operator's mutual TLS.
    if (roots) layer = makeLayer(roots, identity);
    // Never fall back to other roots than the rules give: https requests then fail with the reason.
    if (layer) {
      o.tls = std::move(*layer);
      if (identity && config.side == HttpClientSide::Collector) {
        plainlog::write("Client certificate loaded for mTLS authentication");
      }
    } else {
      o.tlsUnavailable = layer.error();
    }
  }
  return newBeastHttpClient(std::move(o));
}

}  // namespace net

std::shared_ptr<HttpClient> newHTTPClient(const HttpClientConfig& config) {
  return net::newBackendHttpClient(config, net::newTlsLayer);
}

std::shared_ptr<HttpClient> newOtherHostHttpClient(Clock& clock, Duration timeout,
                                                   std::shared_ptr<const TrustedRoots> roots) {
  net::BeastClientOptions o;
  o.clock = &clock;
  o.timeout = timeout;
  if (roots) {
    if (auto layer = net::newTlsLayer(std::move(roots), nullptr); layer) {
      o.tls = std::move(*layer);
    } else {
      o.tlsUnavailable = layer.error();
    }
  }
  return net::newBeastHttpClient(std::move(o));
}

std::shared_ptr<const TrustedRoots> webSocketRoots(const std::string& caFile, const std::string& caDir) {
  std::shared_ptr<TrustedRoots> pool;
  if (auto platformPool = newPlatformRoots(); platformPool) {
    pool = std::move(*platformPool);
  } else if (auto empty = newEmptyRoots(); empty) {
    pool = std::move(*empty);
  } else {
    return nullptr;
  }
  if (!caFile.empty()) {
    if (auto pem = readFile(caFile); pem) (void)addPemCertificates(*pool, *pem);
  }
  if (!caDir.empty()) {
    for (const auto& name : pemFilesIn(caDir)) {
      if (auto pem = readFile(joinPath(caDir, name)); pem) (void)addPemCertificates(*pool, *pem);
    }
  }
  return pool;
}

}  // namespace zarvo::platform
