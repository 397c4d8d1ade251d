// Cryptographic primitives: SHA-256, AES-256-GCM, the OS's secure random source, standard Base64.
//
// Byte strings travel as std::string (raw bytes, not text). Nothing here keeps state between
// calls, and nothing logs: callers decide what may be said about a secret (its length at most).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zarvo::platform {

inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kAes256KeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// The 32-byte SHA-256 digest of data.
Expected<std::string> sha256(std::string_view data);

// AES-256-GCM with a 12-byte nonce, a 16-byte tag and no additional data. Seal returns the
// ciphertext (as long as the plaintext) followed by the tag. Open checks the tag and returns the
// plaintext; a wrong key, nonce, tag or any altered byte gives "cipher: message authentication
// failed". Both fail with InvalidArgument for a key or nonce of the wrong size.
Expected<std::string> aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext);
Expected<std::string> aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed);

// n bytes from the operating system's cryptographically secure random source.
Expected<std::string> secureRandomBytes(std::size_t n);

// Standard Base64 (RFC 4648: "+", "/", "=" padding). Decoding requires the padding, skips
// carriage returns and line feeds, and fails with InvalidArgument on any other character outside
// the alphabet ("illegal base64 data at input byte N", N counted in the input).
std::string base64Encode(std::string_view data);
Expected<std::string> base64Decode(std::string_view text);

}  // namespace zarvo::platform
