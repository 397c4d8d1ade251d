// The update signature check's readers of outside bytes: a signature's DER (from the backend's
// message) and a public key's SubjectPublicKeyInfo and PEM text (from the operator's file).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/net/ecdsa_der.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)zarvo::platform::net::ecdsaSignatureToRaw(bytes);
  (void)zarvo::platform::net::p256PointFromSpki(bytes);
  const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + zarvo::platform::base64Encode(bytes) + "\n-----END PUBLIC KEY-----\n";
  if (auto key = zarvo::platform::P256PublicKey::fromPem(pem)) (void)key->verify("zarvo-update\n", bytes);
  (void)zarvo::platform::P256PublicKey::fromPem(bytes);
  return 0;
}
