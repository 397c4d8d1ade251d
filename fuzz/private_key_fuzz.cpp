// PEM and private key reading of the client identity: the PEM block reader over any text, and
// the key decoder (PKCS#8, PKCS#1, SEC 1) over any DER bytes wrapped in a block of each type.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/net/private_key.h"
#include "platform/tls.h"

namespace {

std::string pemOf(std::string_view type, std::string_view der) {
  const std::string b64 = zarvo::platform::base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(type) + "-----\n";
}

void readKey(std::string_view pem) {
  auto key = zarvo::platform::net::parsePrivateKeyPem(pem);
  if (!key) return;
  // The certificate match walks the key's parts; any public key bits must be safe to compare.
  (void)zarvo::platform::net::keyMatchesPublicKey(*key, "1.2.840.113549.1.1.1", key->rsaModulus);
  (void)zarvo::platform::net::keyMatchesPublicKey(*key, "1.2.840.10045.2.1", key->ecPublicPoint);
  (void)zarvo::platform::net::oidToText(key->ecCurveOid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr const char* kTypes[] = {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"};
  const unsigned mode = data[0] % 4;
  if (mode == 3) {
    // The text itself as a key file and as a certificate file.
    readKey(rest);
    (void)zarvo::platform::pemBlocks(rest);
    (void)zarvo::platform::pemCertificateBlocks(rest);
    (void)zarvo::platform::net::oidToText(rest);
  } else {
    readKey(pemOf(kTypes[mode], rest));
  }
  return 0;
}
