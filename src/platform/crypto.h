// Cryptographic primitives: SHA-256 (whole or in pieces), AES-256-GCM, ECDSA P-256 signature
// checks, the OS's secure random source, standard Base64.
//
// Byte strings travel as std::string (raw bytes, not text). Apart from the objects below,
// nothing here keeps state between calls, and nothing logs: callers decide what may be said
// about a secret (its length at most).
#pragma once

#include <cstddef>
#include <memory>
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

// SHA-256 over data given in pieces, for files too large to hold whole.
// Thread-safety: one task.
class Sha256Hasher {
 public:
  static Expected<Sha256Hasher> create();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  Expected<void> update(std::string_view data);
  // The 32-byte digest of everything given; the hasher is spent afterwards.
  Expected<std::string> finish();

  struct State;

 private:
  explicit Sha256Hasher(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// An ECDSA public key on the NIST P-256 curve, for signatures made over SHA-256.
// Thread-safety: immutable; any thread.
class P256PublicKey {
 public:
  // From a PEM text holding a "PUBLIC KEY" block (SubjectPublicKeyInfo), as `openssl ec -pubout`
  // writes it. InvalidArgument when there is none, or it is not a P-256 key.
  static Expected<P256PublicKey> fromPem(std::string_view pem);

  // Whether signatureDer, a DER ECDSA-Sig-Value as `openssl dgst -sha256 -sign` writes it, is
  // this key's signature over message. False for any malformed signature.
  bool verify(std::string_view message, std::string_view signatureDer) const;

  struct Key;

 private:
  explicit P256PublicKey(std::shared_ptr<const Key> k) : key_(std::move(k)) {}
  std::shared_ptr<const Key> key_;
};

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
