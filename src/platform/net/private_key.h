// Private keys of client certificates read from PEM with a few lines of DER of our own, for TLS
// layers whose system libraries cannot decode every form (Windows' crypt32 under Wine has no
// PKCS#8 decoder). Portable code: no OS type appears here.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace zarvo::platform::net {

struct PrivateKeyParts {
  enum class Kind { Rsa, Ec };
  Kind kind = Kind::Rsa;
  // RSA: the PKCS#1 RSAPrivateKey DER, and its modulus and public exponent (big-endian, no
  // leading zero bytes).
  std::string rsaPkcs1;
  std::string rsaModulus;
  std::string rsaExponent;
  // EC: the curve's OID in dotted form, the private scalar and the uncompressed public point
  // (0x04 || X || Y; empty when the key file does not carry it).
  std::string ecCurveOid;
  std::string ecPrivate;
  std::string ecPublicPoint;
};

// The first private key of a PEM text: "PRIVATE KEY" (PKCS#8, RSA or EC), "RSA PRIVATE KEY"
// (PKCS#1) or "EC PRIVATE KEY" (SEC 1). Encrypted keys are refused: an agent cannot ask for a
// passphrase. Errors: "tls: failed to find any PEM data in key input", or InvalidArgument
// "tls: ..." naming what could not be read.
Expected<PrivateKeyParts> parsePrivateKeyPem(std::string_view pem);

// Whether the key belongs to a certificate whose SubjectPublicKeyInfo carries this algorithm OID
// (dotted) and public key bits.
bool keyMatchesPublicKey(const PrivateKeyParts& key, std::string_view algorithmOid, std::string_view publicKeyBits);

// The dotted text ("1.2.840.113549.1.1.1") of a DER OBJECT IDENTIFIER's content bytes.
std::string oidToText(std::string_view content);

}  // namespace zarvo::platform::net
