// The cryptographic primitives over BCrypt (CNG).
#include "platform/crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/net/ecdsa_der.h"

#include "platform/win32/win32.h"

#include <bcrypt.h>

namespace zarvo::platform {

namespace {

// Follows the NT_SUCCESS rule: non-negative statuses succeed, and warnings and errors have the top
// bit set, so they read as negative and fail.
bool ok(NTSTATUS s) { return s >= 0; }

// STATUS_AUTH_TAG_MISMATCH, which the mingw-w64 headers do not define.
constexpr NTSTATUS kStatusAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002UL);

// BCrypt returns NTSTATUS values, not Win32 error codes, so FormatMessage has nothing to say.
Error bcryptError(const char* call, NTSTATUS status) {
  // Prints the status as eight hex digits after "0x", which with the terminator fits the 16-byte
  // buffer.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return Error::internal(std::string(call) + " failed: status " + code);
}

// Deleters that release a provider or key handle on every return path once it is wrapped.
struct AlgorithmClose {
  void operator()(BCRYPT_ALG_HANDLE h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
using Algorithm = std::unique_ptr<void, AlgorithmClose>;

struct KeyDestroy {
  void operator()(BCRYPT_KEY_HANDLE h) const { BCryptDestroyKey(h); }
};
using Key = std::unique_ptr<void, KeyDestroy>;

// BCrypt takes non-const PUCHAR even for input; the string_view overload casts away const and
// serves input buffers, the std::string overload serves outputs.
PUCHAR bytes(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }
PUCHAR bytes(std::string& s) { return reinterpret_cast<PUCHAR>(s.data()); }

Expected<Algorithm> openAlgorithm(LPCWSTR id) {
  BCRYPT_ALG_HANDLE h = nullptr;
  const NTSTATUS s = BCryptOpenAlgorithmProvider(&h, id, nullptr, 0);
  if (!ok(s)) return fail(bcryptError("BCryptOpenAlgorithmProvider", s));
  return Algorithm(h);
}

// An AES-256 key in GCM mode. The algorithm handle must outlive the key.
Expected<std::pair<Algorithm, Key>> gcmKey(std::string_view key, std::string_view nonce) {
  // Sizes are checked before any provider is opened, each with its own invalidArgument text.
  if (key.size() != kAes256KeyBytes) return fail(Error::invalidArgument("crypto/aes: invalid key size"));
  if (nonce.size() != kGcmNonceBytes) return fail(Error::invalidArgument("cipher: incorrect nonce length given to GCM"));
  auto alg = openAlgorithm(BCRYPT_AES_ALGORITHM);
  if (!alg) return fail(alg.error());
  // Set on the algorithm handle before the key is made, so the key takes GCM; the length counts
  // the wide string's terminator.
  NTSTATUS s = BCryptSetProperty(alg->get(), BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                 sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
  if (!ok(s)) return fail(bcryptError("BCryptSetProperty", s));
  BCRYPT_KEY_HANDLE k = nullptr;
  s = BCryptGenerateSymmetricKey(alg->get(), &k, nullptr, 0, bytes(key), static_cast<ULONG>(key.size()), 0);
  if (!ok(s)) return fail(bcryptError("BCryptGenerateSymmetricKey", s));
  // A std::pair destroys its second member first, so the Key is destroyed before the Algorithm it
  // depends on.
  return std::pair<Algorithm, Key>(std::move(*alg), Key(k));
}

// The struct holds pointers into nonce and tag, so both must outlive the cipher call;
// BCryptEncrypt fills tag, BCryptDecrypt reads it.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(std::string_view nonce, std::string& tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = bytes(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = bytes(tag);
  info.cbTag = static_cast<ULONG>(tag.size());
  return info;
}

}  // namespace

// One-shot digest: the hash object is destroyed before the status is checked, and the result is
// kSha256Bytes raw bytes, not hex.
Expected<std::string> sha256(std::string_view data) {
  auto alg = openAlgorithm(BCRYPT_SHA256_ALGORITHM);
  if (!alg) return fail(alg.error());
  BCRYPT_HASH_HANDLE h = nullptr;
  NTSTATUS s = BCryptCreateHash(alg->get(), &h, nullptr, 0, nullptr, 0, 0);
  if (!ok(s)) return fail(bcryptError("BCryptCreateHash", s));
  std::string out(kSha256Bytes, '\0');
  s = BCryptHashData(h, bytes(data), static_cast<ULONG>(data.size()), 0);
  if (ok(s)) s = BCryptFinishHash(h, bytes(out), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(h);
  if (!ok(s)) return fail(bcryptError("BCryptHashData", s));
  return out;
}

// The destructor body frees an unfinished hash before the alg member is destroyed, so the hash
// never outlives its provider.
struct Sha256Hasher::State {
  Algorithm alg;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256Hasher::Sha256Hasher(std::unique_ptr<State> s) : state_(std::move(s)) {}
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

Expected<Sha256Hasher> Sha256Hasher::create() {
  auto alg = openAlgorithm(BCRYPT_SHA256_ALGORITHM);
  if (!alg) return fail(alg.error());
  auto s = std::make_unique<State>();
  s->alg = std::move(*alg);
  const NTSTATUS st = BCryptCreateHash(s->alg.get(), &s->hash, nullptr, 0, nullptr, 0, 0);
  if (!ok(st)) {
    // Cleared so that ~State, run as s is dropped on this return, does not pass it to
    // BCryptDestroyHash.
    s->hash = nullptr;
    return fail(bcryptError("BCryptCreateHash", st));
  }
  return Sha256Hasher(std::move(s));
}

Expected<void> Sha256Hasher::update(std::string_view data) {
  if (!state_ || state_->hash == nullptr) return fail(Error::internal("sha256: hasher already finished"));
  // BCryptHashData takes a ULONG length: large pieces go in parts.
  while (!data.empty()) {
    // Pieces of at most 1 << 30 bytes fit a ULONG: a 3 GiB input goes in as three calls of 1 GiB
    // each, and empty data makes no call at all.
    const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    const NTSTATUS st = BCryptHashData(state_->hash, bytes(data.substr(0, n)), static_cast<ULONG>(n), 0);
    if (!ok(st)) return fail(bcryptError("BCryptHashData", st));
    data.remove_prefix(n);
  }
  return {};
}

// The hash handle is destroyed and cleared whether or not finishing succeeds, so any later update
// or finish fails with "hasher already finished"; a hasher yields one digest.
Expected<std::string> Sha256Hasher::finish() {
  if (!state_ || state_->hash == nullptr) return fail(Error::internal("sha256: hasher already finished"));
  std::string out(kSha256Bytes, '\0');
  const NTSTATUS st = BCryptFinishHash(state_->hash, bytes(out), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(state_->hash);
  state_->hash = nullptr;
  if (!ok(st)) return fail(bcryptError("BCryptFinishHash", st));
  return out;
}

// alg is declared before handle, so handle is destroyed first and the key goes before its
// provider.
struct P256PublicKey::Key {
  Algorithm alg;  // outlives the key
  std::unique_ptr<void, KeyDestroy> handle;
};

Expected<P256PublicKey> P256PublicKey::fromPem(std::string_view pem) {
  auto der = net::publicKeyDerFromPem(pem);
  if (!der) return fail(der.error());
  auto point = net::p256PointFromSpki(*der);
  if (!point) return fail(point.error());
  auto alg = openAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  if (!alg) return fail(alg.error());
  // BCRYPT_ECCKEY_BLOB, then X and Y.
  std::string blob(sizeof(BCRYPT_ECCKEY_BLOB), '\0');
  BCRYPT_ECCKEY_BLOB head{};
  head.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  head.cbKey = static_cast<ULONG>(net::kP256CoordinateBytes);
  std::memcpy(blob.data(), &head, sizeof head);
  // Drops the point's first byte, leaving the X and Y bytes the blob takes after its header, each
  // cbKey long.
  blob += point->substr(1);
  BCRYPT_KEY_HANDLE h = nullptr;
  const NTSTATUS st = BCryptImportKeyPair(alg->get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &h, bytes(blob),
                                          static_cast<ULONG>(blob.size()), 0);
  if (!ok(st)) {
    const Error why = bcryptError("BCryptImportKeyPair", st);
    return fail(Error::invalidArgument("not an ECDSA P-256 public key: " + why.text()));
  }
  auto k = std::make_shared<P256PublicKey::Key>();
  k->alg = std::move(*alg);
  k->handle.reset(h);
  return P256PublicKey(std::move(k));
}

// Any failure reads as false with no reason: an empty key, a signature that will not convert from
// DER, a hashing error, or any nonzero status. BCrypt checks the signature over the SHA-256 digest
// computed here.
bool P256PublicKey::verify(std::string_view message, std::string_view signatureDer) const {
  if (!key_) return false;
  auto raw = net::ecdsaSignatureToRaw(signatureDer);
  if (!raw) return false;
  auto digest = sha256(message);
  if (!digest) return false;
  return BCryptVerifySignature(key_->handle.get(), nullptr, bytes(*digest), static_cast<ULONG>(digest->size()),
                               bytes(*raw), static_cast<ULONG>(raw->size()), 0) == 0;
}

// Output is the ciphertext followed by the tag: an n-byte plaintext gives n + kGcmTagBytes bytes,
// the first n written by BCryptEncrypt and the tail copied from tag; empty plaintext gives the tag
// alone.
Expected<std::string> aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  auto k = gcmKey(key, nonce);
  if (!k) return fail(k.error());
  std::string out(plaintext.size() + kGcmTagBytes, '\0');
  std::string tag(kGcmTagBytes, '\0');
  auto info = gcmInfo(nonce, tag);
  ULONG written = 0;
  const NTSTATUS s = BCryptEncrypt(k->second.get(), bytes(plaintext), static_cast<ULONG>(plaintext.size()), &info, nullptr,
                                   0, bytes(out), static_cast<ULONG>(plaintext.size()), &written, 0);
  if (!ok(s)) return fail(bcryptError("BCryptEncrypt", s));
  out.replace(plaintext.size(), kGcmTagBytes, tag);
  return out;
}

Expected<std::string> aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed) {
  auto k = gcmKey(key, nonce);
  if (!k) return fail(k.error());
  const Error authFailed = Error::invalidArgument("cipher: message authentication failed");
  // Key and nonce are checked first, so their errors win; input shorter than a tag, like a tag
  // mismatch, gets the one authentication error.
  if (sealed.size() < kGcmTagBytes) return fail(authFailed);
  const std::size_t n = sealed.size() - kGcmTagBytes;
  // The last kGcmTagBytes are the tag, copied because gcmInfo takes a mutable string; the first n
  // bytes are the ciphertext.
  std::string tag(sealed.substr(n));
  std::string out(n, '\0');
  auto info = gcmInfo(nonce, tag);
  ULONG written = 0;
  const NTSTATUS s = BCryptDecrypt(k->second.get(), bytes(sealed), static_cast<ULONG>(n), &info, nullptr, 0, bytes(out),
                                   static_cast<ULONG>(n), &written, 0);
  if (s == kStatusAuthTagMismatch) return fail(authFailed);
  if (!ok(s)) return fail(bcryptError("BCryptDecrypt", s));
  return out;
}

Expected<std::string> secureRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Zero bytes returns an empty string without calling BCryptGenRandom; the null algorithm handle
  // with BCRYPT_USE_SYSTEM_PREFERRED_RNG uses the system generator.
  if (n == 0) return out;
  const NTSTATUS s = BCryptGenRandom(nullptr, bytes(out), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!ok(s)) return fail(bcryptError("BCryptGenRandom", s));
  return out;
}

}  // namespace zarvo::platform
