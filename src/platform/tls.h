// TLS trust material for the backend HTTP clients: the pool of trusted root certificates and
// the client certificate of mutual TLS. Built once while the process starts, then shared
// read-only by every connection of a client.
//
// The TLS stream itself sits under the HTTP client (platform/net/stream.h); these types carry
// no OS or library types so that start-up code can build them on every platform.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zarvo::platform {

// A pool of trusted root certificates.
// Thread-safety: add() only while the pool is being built (one task); afterwards any thread.
class TrustedRoots {
 public:
  virtual ~TrustedRoots() = default;
  // Adds one DER-encoded certificate; false when it does not parse as an X.509 certificate.
  virtual bool addDer(std::string_view der) = 0;
  // Certificates added through addDer (the platform's own roots not counted).
  virtual int addedCount() const = 0;
};

// An empty pool.
Expected<std::unique_ptr<TrustedRoots>> newEmptyRoots();
// A copy of the platform's default root pool (OpenSSL's default verify paths on Linux, which
// honour SSL_CERT_FILE and SSL_CERT_DIR; the ROOT store on Windows).
Expected<std::unique_ptr<TrustedRoots>> newPlatformRoots();

// Adds every certificate of the PEM text's "CERTIFICATE" blocks that parses; returns how many.
int addPemCertificates(TrustedRoots& roots, std::string_view pem);

// One PEM block: its type ("CERTIFICATE", "PRIVATE KEY", ...) and its DER bytes.
struct PemBlock {
  std::string type;
  std::string der;
};
// Every block of a PEM text in order. Blocks with headers (encrypted keys) and blocks whose
// Base64 is broken are skipped.
std::vector<PemBlock> pemBlocks(std::string_view pem);

// The DER bytes of each "CERTIFICATE" block without headers in a PEM text, in order. Blocks of
// other types, blocks with headers and blocks whose Base64 is broken are skipped.
std::vector<std::string> pemCertificateBlocks(std::string_view pem);

// The certificate a client presents, with its private key.
// Thread-safety: immutable; any thread.
class ClientIdentity {
 public:
  virtual ~ClientIdentity() = default;
};

// Loads a PEM certificate file (leaf first, then any chain) and a PEM private key file, and
// checks that the key belongs to the certificate. The error text names what failed:
// "open <path>: ...", "tls: failed to find any PEM data in certificate input",
// "tls: failed to find any PEM data in key input", "tls: private key does not match public key".
Expected<std::unique_ptr<ClientIdentity>> loadClientIdentity(const std::string& certFile, const std::string& keyFile);

}  // namespace zarvo::platform
