// The cryptographic primitives over OpenSSL's libcrypto.
#include "platform/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/net/ecdsa_der.h"

namespace zarvo::platform {

namespace {

// The newest OpenSSL error queue entry as text, with the failing call's name.
Error opensslError(const char* call) {
  // ERR_get_error removes the earliest queued entry. The rest of the thread's queue is then
  // cleared, so a later failure does not report this one's leftovers.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = std::string(call) + " failed";
  // With an empty queue the text is only "<call> failed".
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error::internal(text);
}

// A deleter lets unique_ptr free the cipher context on every return path of gcmContext and its
// callers.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes unsigned byte pointers, and these views reinterpret the strings' storage in place
// without copying.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Key and nonce sizes are checked before OpenSSL is touched. Initialisation is done in two steps:
// first the cipher alone, so the IV length can be set, then key and nonce, which are read with
// that length.
Expected<CipherCtx> gcmContext(std::string_view key, std::string_view nonce, bool encrypt) {
  if (key.size() != kAes256KeyBytes) return fail(Error::invalidArgument("crypto/aes: invalid key size"));
  if (nonce.size() != kGcmNonceBytes) return fail(Error::invalidArgument("cipher: incorrect nonce length given to GCM"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(opensslError("EVP_CIPHER_CTX_new"));
  // Both init functions have the same signature, so one pointer serves sealing and opening.
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return fail(opensslError("EVP_CipherInit_ex"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceBytes), nullptr) != 1) {
    return fail(opensslError("EVP_CIPHER_CTX_ctrl"));
  }
  if (init(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) return fail(opensslError("EVP_CipherInit_ex"));
  return ctx;
}

}  // namespace

// One-shot digest. A result length other than kSha256Bytes counts as a failure, like a failed
// call.
Expected<std::string> sha256(std::string_view data) {
  std::string out(kSha256Bytes, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), bytes(out), &len, EVP_sha256(), nullptr) != 1 || len != kSha256Bytes) {
    return fail(opensslError("EVP_Digest"));
  }
  return out;
}

// Hidden state behind Sha256Hasher. Its Free deleter is also reused by P256PublicKey::verify.
struct Sha256Hasher::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
};

Sha256Hasher::Sha256Hasher(std::unique_ptr<State> s) : state_(std::move(s)) {}
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

Expected<Sha256Hasher> Sha256Hasher::create() {
  auto s = std::make_unique<State>();
  s->ctx.reset(EVP_MD_CTX_new());
  if (!s->ctx) return fail(opensslError("EVP_MD_CTX_new"));
  if (EVP_DigestInit_ex(s->ctx.get(), EVP_sha256(), nullptr) != 1) return fail(opensslError("EVP_DigestInit_ex"));
  return Sha256Hasher(std::move(s));
}

Expected<void> Sha256Hasher::update(std::string_view data) {
  // finish resets ctx, so a hasher serves a single digest: update or finish after it returns this
  // error.
  if (!state_ || !state_->ctx) return fail(Error::internal("sha256: hasher already finished"));
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) return fail(opensslError("EVP_DigestUpdate"));
  return {};
}

Expected<std::string> Sha256Hasher::finish() {
  if (!state_ || !state_->ctx) return fail(Error::internal("sha256: hasher already finished"));
  std::string out(kSha256Bytes, '\0');
  unsigned int len = 0;
  const int ok = EVP_DigestFinal_ex(state_->ctx.get(), bytes(out), &len);
  // The context is released whether or not the final step succeeded, so even a failed finish ends
  // the hasher.
  state_->ctx.reset();
  if (ok != 1 || len != kSha256Bytes) return fail(opensslError("EVP_DigestFinal_ex"));
  return out;
}

struct P256PublicKey::Key {
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> pkey;
};

// The PEM is turned to DER, and p256PointFromSpki must accept it; only its success is used. After
// that, d2i_PUBKEY builds the OpenSSL key from the same bytes.
Expected<P256PublicKey> P256PublicKey::fromPem(std::string_view pem) {
  // Our own DER reading decides what is taken, the same on both builds; OpenSSL then holds it.
  auto der = net::publicKeyDerFromPem(pem);
  if (!der) return fail(der.error());
  if (auto point = net::p256PointFromSpki(*der); !point) return fail(point.error());
  // d2i_PUBKEY advances its pointer argument, so it gets this copy, and der itself is left as it
  // is.
  const unsigned char* p = bytes(*der);
  auto k = std::make_shared<Key>();
  k->pkey.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!k->pkey) {
    // Cleared so this parse failure's queue entry is not reported by a later opensslError.
    ERR_clear_error();
    return fail(Error::invalidArgument("not an ECDSA P-256 public key"));
  }
  return P256PublicKey(std::move(k));
}

// Any problem yields false rather than an error: no key, a signature that ecdsaSignatureToRaw
// rejects, or a context or verify failure. The message is hashed with SHA-256 inside
// EVP_DigestVerify.
bool P256PublicKey::verify(std::string_view message, std::string_view signatureDer) const {
  if (!key_ || !net::ecdsaSignatureToRaw(signatureDer)) return false;
  std::unique_ptr<EVP_MD_CTX, Sha256Hasher::State::Free> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  const bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), bytes(signatureDer), signatureDer.size(), bytes(message),
                                   message.size()) == 1;
  // A rejected signature leaves entries in the error queue, which are dropped here.
  ERR_clear_error();
  return ok;
}

// The output is the ciphertext followed by the tag. With a 5-byte plaintext, out has 5 +
// kGcmTagBytes bytes and the tag starts at offset 5. An empty plaintext skips the update, leaves
// len at 0, and yields the tag alone.
Expected<std::string> aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  auto ctx = gcmContext(key, nonce, true);
  if (!ctx) return fail(ctx.error());
  std::string out(plaintext.size() + kGcmTagBytes, '\0');
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx->get(), bytes(out), &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return fail(opensslError("EVP_EncryptUpdate"));
  }
  int tail = 0;
  // Final is given the spot just after the ciphertext. In GCM it emits no further bytes, so tail
  // stays unused.
  if (EVP_EncryptFinal_ex(ctx->get(), bytes(out) + len, &tail) != 1) return fail(opensslError("EVP_EncryptFinal_ex"));
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                          bytes(out) + plaintext.size()) != 1) {
    return fail(opensslError("EVP_CIPHER_CTX_ctrl"));
  }
  return out;
}

// The last kGcmTagBytes of sealed are the tag and the rest is ciphertext. Input that is too short,
// a failed update and a tag mismatch all return the same authFailed error. Only a failing
// tag-setting call is reported as an OpenSSL error.
Expected<std::string> aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed) {
  const Error authFailed = Error::invalidArgument("cipher: message authentication failed");
  auto ctx = gcmContext(key, nonce, false);
  if (!ctx) return fail(ctx.error());
  if (sealed.size() < kGcmTagBytes) return fail(authFailed);
  const std::size_t n = sealed.size() - kGcmTagBytes;
  std::string out(n, '\0');
  int len = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx->get(), bytes(out), &len, bytes(sealed), static_cast<int>(n)) != 1) {
    ERR_clear_error();
    return fail(authFailed);
  }
  // Copied because the ctrl call takes a non-const pointer.
  std::string tag(sealed.substr(n));
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), bytes(tag)) != 1) {
    return fail(opensslError("EVP_CIPHER_CTX_ctrl"));
  }
  int tail = 0;
  // The tag is checked here. Plaintext already written into out is dropped when it does not match.
  if (EVP_DecryptFinal_ex(ctx->get(), bytes(out) + len, &tail) != 1) {
    ERR_clear_error();
    return fail(authFailed);
  }
  return out;
}

// A request for zero bytes returns an empty string without calling RAND_bytes.
Expected<std::string> secureRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(bytes(out), static_cast<int>(n)) != 1) return fail(opensslError("RAND_bytes"));
  return out;
}

}  // namespace zarvo::platform
