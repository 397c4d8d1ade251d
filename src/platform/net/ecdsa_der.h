// The forms of an ECDSA P-256 public key and signature that update checks read, taken apart with
// DER code of our own, so that both builds accept exactly the same texts and Windows' BCrypt
// gets the raw numbers it wants. Portable code: no OS type appears here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zarvo::platform::net {

inline constexpr std::size_t kP256CoordinateBytes = 32;

// The DER of the first "PUBLIC KEY" block (SubjectPublicKeyInfo) of a PEM text. InvalidArgument
// when there is none.
Expected<std::string> publicKeyDerFromPem(std::string_view pem);

// The uncompressed point 0x04 || X || Y of a SubjectPublicKeyInfo holding an EC key on the P-256
// curve (prime256v1). InvalidArgument for anything else: another algorithm or curve, a
// compressed point, trailing bytes.
Expected<std::string> p256PointFromSpki(std::string_view spkiDer);

// r || s, each left-padded to 32 bytes, of a DER ECDSA-Sig-Value (what `openssl dgst -sign`
// writes); nullopt unless it is exactly one: two minimal, positive INTEGERs of at most 32
// significant bytes, nothing after them.
std::optional<std::string> ecdsaSignatureToRaw(std::string_view der);

}  // namespace zarvo::platform::net
