// TLS over Schannel (SSPI) on the client's own Winsock socket, so that the same Beast HTTP client
// runs over it as over OpenSSL on Linux.
//
// Schannel is told to leave the server certificate alone (manual validation); after the handshake
// and before the first application byte is written we check the chain against exactly the roots
// the client was given, the host name or IP address against the certificate, and the negotiated
// protocol against the TLS 1.2 floor. A server that fails any of these sees the handshake and
// then the connection close: no header, no body. WinHTTP cannot give that guarantee under Wine.
#include "core/hex.h"
#include "platform/win32/win32.h"

#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
#include <wincrypt.h>
#include <ncrypt.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/net/private_key.h"
#include "platform/net/stream.h"
#include "platform/tls.h"

namespace zarvo::platform {

namespace {

using net::ErrorCode;
using net::tcp;
namespace asio = boost::asio;

// X.509 alone: Wine's Schannel cannot use a client certificate whose context also names PKCS#7.
constexpr DWORD kCertEncoding = X509_ASN_ENCODING;
// SECURITY_FLAG_IGNORE_CERT_CN_INVALID, from <wininet.h>, which we do not otherwise need.
constexpr DWORD kIgnoreCertNameInvalid = 0x00001000;

// Formats a code as 0x and eight hex digits, so 255 gives "0x000000ff". unsigned long is 32 bits
// on Windows, so the longest result, 10 characters, fits in 16 with its null.
std::string hex32(unsigned long v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08lx", v);
  return b;
}

// I/O failures inside the TLS layer, as the stream's callers see them.
ErrorCode protocolError() { return ErrorCode(boost::system::errc::protocol_error, boost::system::generic_category()); }

// Deleter for the void-typed unique_ptr that holds an HCERTSTORE. It closes with flags 0, so
// contexts still in use keep the store's memory until they are freed.
struct StoreClose {
  void operator()(void* s) const { CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

// A new, empty in-memory store, or null on failure; every caller checks.
Store memoryStore() { return Store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr)); }

// Thread-safety: addDer while building (one task); afterwards read-only.
class SchannelRoots final : public TrustedRoots {
 public:
  // platform says whether the system's roots count beside the added ones; ChainVerifier::init
  // reads both.
  SchannelRoots(Store added, bool platform) : added_(std::move(added)), platform_(platform) {}

  // With CERT_STORE_ADD_USE_EXISTING, adding a certificate that is already present succeeds
  // without making a duplicate. count_ still grows, so addedCount counts successful calls, not
  // distinct certificates.
  bool addDer(std::string_view der) override {
    const BOOL ok = CertAddEncodedCertificateToStore(added_.get(), kCertEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
    if (!ok) return false;
    ++count_;
    return true;
  }
  // Zero together with platform() is the case in which ChainVerifier keeps the system's engine
  // alone.
  int addedCount() const override { return count_; }

  HCERTSTORE added() const { return added_.get(); }
  bool platform() const { return platform_; }

 private:
  Store added_;
  bool platform_;
  int count_ = 0;
};

// The client certificate with its private key in a key container of its own, named at random and
// removed again when the identity goes: Schannel signs with the key through the container.
// Thread-safety: immutable.
class SchannelIdentity final : public ClientIdentity {
 public:
  // Which store holds the private key: Capi for RSA and Cng for EC, as loadClientIdentity chooses.
  // removeKey needs it to know how to delete.
  enum class KeyStore { Capi, Cng };
  SchannelIdentity(Store store, PCCERT_CONTEXT cert, std::wstring container, KeyStore keyStore)
      : store_(std::move(store)), cert_(cert), container_(std::move(container)), keyStore_(keyStore) {}
  // Frees the leaf context and then deletes the key container. The certificate store is closed
  // afterwards by store_'s own destructor.
  ~SchannelIdentity() override {
    CertFreeCertificateContext(cert_);
    removeKey(container_, keyStore_);
  }
  PCCERT_CONTEXT cert() const { return cert_; }

  // Deletes the named container from the store given, ignoring failures, so it can run after a
  // partly failed import. For CAPI, acquiring with CRYPT_DELETEKEYSET is the delete itself and
  // leaves no handle to release.
  static void removeKey(const std::wstring& container, KeyStore keyStore) {
    if (keyStore == KeyStore::Capi) {
      HCRYPTPROV prov = 0;
      CryptAcquireContextW(&prov, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
      return;
    }
    NCRYPT_PROV_HANDLE prov = 0;
    if (NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS) return;
    NCRYPT_KEY_HANDLE key = 0;
    // A key that cannot be opened is left alone. On success NCryptDeleteKey also frees the key
    // handle.
    if (NCryptOpenKey(prov, &key, container.c_str(), 0, 0) == ERROR_SUCCESS) NCryptDeleteKey(key, 0);
    NCryptFreeObject(prov);
  }

 private:
  Store store_;
  PCCERT_CONTEXT cert_;
  std::wstring container_;
  KeyStore keyStore_;
};

// 16 random bytes in lower-case hex give a 32-character suffix, so each identity gets a container
// of its own.
Expected<std::wstring> randomContainerName() {
  auto bytes = secureRandomBytes(16);
  if (!bytes) return fail(bytes.error());
  return win32::toWide("zarvo-agent-client-" + hexLower(*bytes));
}

// RSA keys go through a CAPI container: the one path that works under Wine as well as on Windows.
Expected<void> importRsaKey(const net::PrivateKeyParts& key, const std::wstring& container) {
  BYTE* blob = nullptr;
  DWORD blobSize = 0;
  // Decodes the PKCS#1 DER into a CAPI private-key blob that the system allocates. The blob is
  // wiped and freed on every path below.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, reinterpret_cast<const BYTE*>(key.rsaPkcs1.data()),
                           static_cast<DWORD>(key.rsaPkcs1.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blobSize)) {
    return fail(Error::invalidArgument("tls: cannot decode the RSA private key: " + win32::errorText(GetLastError())));
  }
  HCRYPTPROV prov = 0;
  // CRYPT_NEWKEYSET fails if the name is taken, which is why every import uses a new random name.
  if (!CryptAcquireContextW(&prov, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET)) {
    const DWORD err = GetLastError();
    SecureZeroMemory(blob, blobSize);
    LocalFree(blob);
    return fail(Error::unavailable("tls: cannot create a key container: " + win32::errorText(err)));
  }
  HCRYPTKEY handle = 0;
  // The error is read right after CryptImportKey, before the cleanup calls can change it. No flags
  // are passed, so the key is imported as not exportable. The key handle is destroyed at once
  // because the key stays in the container.
  const BOOL ok = CryptImportKey(prov, blob, blobSize, 0, 0, &handle);
  const DWORD err = GetLastError();
  SecureZeroMemory(blob, blobSize);
  LocalFree(blob);
  if (handle) CryptDestroyKey(handle);
  CryptReleaseContext(prov, 0);
  if (!ok) return fail(Error::unavailable("tls: cannot import the RSA private key: " + win32::errorText(err)));
  return {};
}

// EC keys need CNG, which Wine cannot attach to a certificate: there this fails with a clear error.
Expected<void> importEcKey(const net::PrivateKeyParts& key, const std::wstring& container) {
  // The curve OID chooses both the blob magic and the size in bytes of each coordinate, and these
  // two must agree.
  ULONG magic = 0;
  std::size_t size = 0;
  if (key.ecCurveOid == "1.2.840.10045.3.1.7") {
    magic = BCRYPT_ECDSA_PRIVATE_P256_MAGIC, size = 32;
  } else if (key.ecCurveOid == "1.3.132.0.34") {
    magic = BCRYPT_ECDSA_PRIVATE_P384_MAGIC, size = 48;
  } else if (key.ecCurveOid == "1.3.132.0.35") {
    magic = BCRYPT_ECDSA_PRIVATE_P521_MAGIC, size = 66;
  } else {
    return fail(Error::invalidArgument("tls: unsupported EC curve " + key.ecCurveOid));
  }
  // The public point must be uncompressed: one prefix byte and two coordinates, so 65 bytes for
  // size 32. The private scalar may be shorter than size.
  if (key.ecPublicPoint.size() != 1 + 2 * size || key.ecPrivate.size() > size) {
    return fail(Error::invalidArgument("tls: malformed EC private key"));
  }
  // The blob is the header followed by X, Y and the scalar, each size bytes; for size 32 that is
  // the header plus 96 bytes.
  std::string blob(sizeof(BCRYPT_ECCKEY_BLOB) + 3 * size, '\0');
  BCRYPT_ECCKEY_BLOB head{magic, static_cast<ULONG>(size)};
  std::memcpy(blob.data(), &head, sizeof head);
  // Skips the point's prefix byte and copies X and Y.
  std::memcpy(blob.data() + sizeof head, key.ecPublicPoint.data() + 1, 2 * size);
  // The scalar is right-aligned in its field. A 31-byte scalar thus keeps one leading zero from
  // the string's initial fill.
  std::memcpy(blob.data() + sizeof head + 3 * size - key.ecPrivate.size(), key.ecPrivate.data(), key.ecPrivate.size());

  NCRYPT_PROV_HANDLE prov = 0;
  SECURITY_STATUS st = NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0);
  if (st != ERROR_SUCCESS) {
    SecureZeroMemory(blob.data(), blob.size());
    return fail(Error::unavailable("tls: EC client keys are not supported here: NCryptOpenStorageProvider " + hex32(st)));
  }
  // Naming the key after the container stores it under that name, where the certificate's provider
  // info finds it. The length counts the terminating null.
  NCryptBuffer name{static_cast<ULONG>((container.size() + 1) * sizeof(wchar_t)), NCRYPTBUFFER_PKCS_KEY_NAME,
                    const_cast<wchar_t*>(container.c_str())};
  NCryptBufferDesc params{NCRYPTBUFFER_VERSION, 1, &name};
  NCRYPT_KEY_HANDLE handle = 0;
  // NCRYPT_OVERWRITE_KEY_FLAG replaces any key already stored under that name.
  st = NCryptImportKey(prov, 0, BCRYPT_ECCPRIVATE_BLOB, &params, &handle, reinterpret_cast<BYTE*>(blob.data()),
                       static_cast<DWORD>(blob.size()), NCRYPT_OVERWRITE_KEY_FLAG);
  // Wiped as soon as the import returns, whatever its outcome.
  SecureZeroMemory(blob.data(), blob.size());
  if (handle) NCryptFreeObject(handle);
  NCryptFreeObject(prov);
  if (st != ERROR_SUCCESS) {
    return fail(Error::unavailable("tls: EC client keys are not supported here: NCryptImportKey " + hex32(st)));
  }
  return {};
}

// Verifies server certificates against one client's roots.
// Thread-safety: immutable after construction; chain engines may be used from any thread.
class ChainVerifier {
 public:
  // Frees the private engine only if init built one. With the platform roots alone engine_ stays
  // null.
  ~ChainVerifier() {
    if (engine_) CertFreeCertificateChainEngine(engine_);
  }

  // Three outcomes. Platform roots with nothing added keep engine_ and extra_ null, so the
  // system's engine is used. Added roots without the platform get an engine whose exclusive roots
  // are the added ones. Platform plus added roots get that engine and also set extra_.
  Expected<void> init(const SchannelRoots& roots) {
    // The platform's roots alone: the system's own engine, with its root updates on Windows.
    if (roots.platform() && roots.addedCount() == 0) return {};
    // Extra roots beside the platform's: the system's engine decides first, so the machine's
    // roots and the ones Windows fetches on demand count, with the extra certificates offered
    // as intermediates; a chain that ends at one of the extra certificates is then tried on an
    // engine that has them as its only roots.
    if (roots.platform()) extra_ = roots.added();
    // The Windows 7 size of the structure: Wine refuses the larger one, and hExclusiveRoot is in both.
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = roots.added();
    // Reset so the destructor never frees a handle that was not created.
    if (!CertCreateCertificateChainEngine(&config, &engine_)) {
      engine_ = nullptr;
      return fail(Error::unavailable("tls: cannot build a certificate chain engine: " + win32::errorText(GetLastError())));
    }
    return {};
  }

  // With no extra roots the chain is checked once, on engine_, with only the certificates the
  // server sent. Otherwise the system's engine tries first, offered the server's certificates plus
  // the extra roots. If it fails, the exclusive engine tries with the server's certificates alone.
  // If both fail, the system engine's error is returned.
  Expected<void> verify(PCCERT_CONTEXT leaf, const std::string& host, bool hostIsIp) const {
    if (extra_ == nullptr) return verifyWith(engine_, leaf, leaf->hCertStore, host, hostIsIp);
    // A collection store joins the two stores without copying them; it stays open until the chain
    // checks are done.
    Store offered(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!offered || !CertAddStoreToCollection(offered.get(), leaf->hCertStore, 0, 0) ||
        !CertAddStoreToCollection(offered.get(), extra_, 0, 0)) {
      return fail(Error::unavailable("tls: failed to verify certificate: " + win32::errorText(GetLastError())));
    }
    auto bySystem = verifyWith(nullptr, leaf, offered.get(), host, hostIsIp);
    if (bySystem) return bySystem;
    auto byExtra = verifyWith(engine_, leaf, leaf->hCertStore, host, hostIsIp);
    if (byExtra) return byExtra;
    return bySystem;
  }

 private:
  // engine: null for the system's own.
  static Expected<void> verifyWith(HCERTCHAINENGINE engine, PCCERT_CONTEXT leaf, HCERTSTORE offered,
                                   const std::string& host, bool hostIsIp) {
    // The chain must allow server authentication. With one usage and USAGE_MATCH_TYPE_AND, a chain
    // that does not allow it shows CERT_TRUST_IS_NOT_VALID_FOR_USAGE.
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // No revocation flags are passed. offered supplies the certificates the engine may use to
    // build the chain.
    if (!CertGetCertificateChain(engine, leaf, nullptr, offered, &para, 0, nullptr, &chain)) {
      return fail(Error::unavailable("tls: failed to verify certificate: " + win32::errorText(GetLastError())));
    }
    // Frees the chain on every return below.
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> owned(chain, &CertFreeCertificateChain);
    // Revocation is not checked, so its status cannot count against the chain.
    const DWORD status = chain->TrustStatus.dwErrorStatus &
                         ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    // Any other trust error fails here. An expired leaf on a chain to a known root sets only the
    // not-time-valid bit, and so gives the expired message.
    if (status != 0) return fail(Error::unavailable("tls: failed to verify certificate: " + describeChainStatus(status)));

    // Must stay alive through CertVerifyCertificateChainPolicy, because ssl points into it.
    std::wstring wideHost = win32::toWide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // Windows' name check does not match IP addresses under Wine: those we match ourselves.
    ssl.fdwChecks = hostIsIp ? kIgnoreCertNameInvalid : 0;
    ssl.pwszServerName = hostIsIp ? nullptr : wideHost.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    // Matches the revocation mask above: unknown revocation status does not fail the policy check.
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof result;
    // The return value only says whether the check could run. The verdict is in result.dwError.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) {
      return fail(Error::unavailable("tls: failed to verify certificate: " + win32::errorText(GetLastError())));
    }
    // A name mismatch gets a readable message; other policy errors are shown as a hex code.
    if (result.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
      return fail(Error::unavailable("tls: failed to verify certificate: certificate is not valid for " + host));
    }
    if (result.dwError != 0) {
      return fail(Error::unavailable("tls: failed to verify certificate: policy error " + hex32(result.dwError)));
    }
    // For an address the policy ran with the name check off, so the address is matched here
    // against the alternative names.
    if (hostIsIp && !ipAddressListed(leaf, host)) {
      return fail(Error::unavailable("tls: failed to verify certificate: certificate is not valid for " + host));
    }
    return {};
  }

  // The first matching category wins, so a chain with several problems names only one. A chain
  // that has an untrusted root and has also expired reads as unknown authority.
  static std::string describeChainStatus(DWORD status) {
    if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) return "certificate signed by unknown authority";
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate has expired or is not yet valid";
    if (status & (CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE)) {
      return "certificate is not valid for server authentication";
    }
    if (status & CERT_TRUST_IS_REVOKED) return "certificate is revoked";
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature is invalid";
    return "chain status " + hex32(status);
  }

  // Whether the certificate's subject alternative names list the address; an IPv4 address also
  // matches its IPv4-mapped IPv6 form.
  static bool ipAddressListed(PCCERT_CONTEXT leaf, const std::string& host) {
    // A host that does not parse as an address matches nothing.
    ErrorCode ec;
    const asio::ip::address wanted = asio::ip::make_address(host, ec);
    if (ec) return false;
    const asio::ip::address_v6 wanted6 =
        wanted.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, wanted.to_v4()) : wanted.to_v6();
    const CERT_INFO* info = leaf->pCertInfo;
    // Only the szOID_SUBJECT_ALT_NAME2 extension is read. A certificate without it matches no
    // address, and the subject's common name is never consulted.
    const CERT_EXTENSION* ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (!ext) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
      return false;
    }
    bool found = false;
    // Stops at the first match. Entries that are not IP addresses, or whose length is neither 4
    // nor 16, are skipped.
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
      const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
      if (e.dwAltNameChoice != CERT_ALT_NAME_IP_ADDRESS) continue;
      if (e.IPAddress.cbData == 4) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), e.IPAddress.pbData, 4);
        found = asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4(b)) == wanted6;
      } else if (e.IPAddress.cbData == 16) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), e.IPAddress.pbData, 16);
        found = asio::ip::address_v6(b) == wanted6;
      }
    }
    // CRYPT_DECODE_ALLOC_FLAG allocated the names with LocalAlloc, so LocalFree releases them.
    LocalFree(names);
    return found;
  }

  HCERTCHAINENGINE engine_ = nullptr;  // null: the system's default engine
  HCERTSTORE extra_ = nullptr;         // the extra roots beside the system's (the layer's roots own it)
};

// True for any string make_address accepts, IPv4 or IPv6. Such a host is sent no server name and
// is checked against the certificate's address entries.
bool isIpLiteral(const std::string& host) {
  ErrorCode ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// What every stream of one client shares.
// Thread-safety: immutable after construction.
struct LayerState {
  // haveCred is set only after AcquireCredentialsHandleW succeeds. A newTlsLayer that failed
  // therefore frees nothing it never got.
  ~LayerState() {
    if (haveCred) FreeCredentialsHandle(&cred);
  }
  CredHandle cred{};
  bool haveCred = false;
  ChainVerifier verifier;
  // Held so that the added-roots store, which extra_ and the chain engine use, lives as long as
  // any stream.
  std::shared_ptr<const TrustedRoots> roots;
  // Held so that the certificate and key container behind the credentials live as long as any
  // stream.
  std::shared_ptr<const ClientIdentity> identity;
};

// ISC_REQ_MANUAL_CRED_VALIDATION leaves judging the server's certificate to checkServer.
// ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate each output token, which is then released with
// FreeContextBuffer.
constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;
// Each socket read adds up to this many bytes to in_, which is then trimmed to what arrived.
constexpr std::size_t kReadChunk = 16 * 1024;
// A handshake that needs more rounds than this is not a handshake.
constexpr int kMaxHandshakeRounds = 32;

// Thread-safety: one I/O thread, as the Stream contract says.
class SchannelStream final : public net::TlsStream {
 public:
  // Shares the layer's credentials and verifier; nothing happens on the socket until
  // asyncHandshake.
  SchannelStream(tcp::socket s, std::shared_ptr<const LayerState> layer) : socket_(std::move(s)), layer_(std::move(layer)) {}
  // Deleted only if InitializeSecurityContextW ever created the context.
  ~SchannelStream() override {
    if (haveContext_) DeleteSecurityContext(&context_);
  }

  // Resets the round count and starts the first step, which produces the client hello. done is
  // later called through finishHandshake, on the socket's executor.
  void asyncHandshake(const std::string& host, HandshakeHandler done) override {
    host_ = host;
    hostIsIp_ = isIpLiteral(host);
    // No server name indication for an address.
    target_ = hostIsIp_ ? std::wstring() : win32::toWide(host);
    handshakeDone_ = std::move(done);
    rounds_ = 0;
    handshakeStep();
  }

  // Answers in a fixed order. An empty buffer completes with 0. Leftover decrypted bytes are
  // handed out before any socket read. After the server's close_notify, reads end with eof.
  // Otherwise the next record is decrypted.
  void asyncReadSome(asio::mutable_buffer buf, net::IoHandler done) override {
    if (buf.size() == 0) return post(std::move(done), {}, 0);
    if (plainPos_ < plain_.size()) return post(std::move(done), {}, takePlain(buf));
    if (peerClosed_) return post(std::move(done), asio::error::eof, 0);
    readRecord(buf, std::move(done));
  }

  // Sends at most one record. With a maximum message of 16384, a 20000-byte buffer sends 16384
  // bytes and reports that count, and the caller writes the rest. The record is built in out_ with
  // room for header and trailer, encrypted in place, and reported as n plain bytes.
  void asyncWriteSome(asio::const_buffer buf, net::IoHandler done) override {
    const std::size_t n = std::min<std::size_t>(buf.size(), sizes_.cbMaximumMessage);
    if (n == 0) return post(std::move(done), {}, 0);
    out_.resize(sizes_.cbHeader + n + sizes_.cbTrailer);
    std::memcpy(out_.data() + sizes_.cbHeader, buf.data(), n);
    SecBuffer parts[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, out_.data()},
                          {static_cast<ULONG>(n), SECBUFFER_DATA, out_.data() + sizes_.cbHeader},
                          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, out_.data() + sizes_.cbHeader + n},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
    if (EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) return post(std::move(done), protocolError(), 0);
    // The record's length is the sum of the buffer sizes as EncryptMessage left them, not
    // out_.size().
    const std::size_t total = parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer;
    asio::async_write(socket_, asio::buffer(out_.data(), total),
                      [done = std::move(done), n](const ErrorCode& ec, std::size_t) { done(ec, ec ? 0 : n); });
  }

  tcp::socket& socket() override { return socket_; }

 private:
  // Completes on the socket's executor rather than inline, so done never runs inside the call that
  // started the operation.
  void post(net::IoHandler done, ErrorCode ec, std::size_t n) {
    asio::post(socket_.get_executor(), [done = std::move(done), ec, n] { done(ec, n); });
  }

  void finishHandshake(Expected<void> result) {
    // Moved out and cleared before posting, so the stream no longer holds the handler once its
    // result is on the way.
    auto done = std::move(handshakeDone_);
    handshakeDone_ = nullptr;
    asio::post(socket_.get_executor(), [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }

  void failHandshake(const std::string& text) { finishHandshake(fail(Error::unavailable(text))); }

  // Reads more of the server's bytes into in_, then calls next, or fails the handshake.
  template <typename Next>
  void readMoreForHandshake(Next next) {
    // Appends rather than replaces: the bytes already in in_ begin a message that Schannel found
    // incomplete.
    const std::size_t had = in_.size();
    in_.resize(had + kReadChunk);
    socket_.async_read_some(asio::buffer(in_.data() + had, kReadChunk), [this, had, next](const ErrorCode& ec, std::size_t n) {
      // Trimmed to the bytes actually read before any check, so a failure leaves no unfilled tail
      // in in_.
      in_.resize(had + n);
      if (ec == asio::error::operation_aborted) return failHandshake("tls: handshake aborted");
      if (ec == asio::error::eof) return failHandshake("tls: handshake failed: the server closed the connection");
      if (ec) return failHandshake("tls: handshake failed: " + ec.message());
      next();
    });
  }

  // Runs one handshake round. It feeds in_ to InitializeSecurityContextW (nothing on the first
  // call, which creates context_) and sends any token produced. Then it checks the server, steps
  // again on bytes still buffered or on incomplete credentials, or reads more. Every call counts
  // toward kMaxHandshakeRounds, including those that follow a read.
  void handshakeStep() {
    if (++rounds_ > kMaxHandshakeRounds) return failHandshake("tls: handshake failed: too many rounds");
    const bool first = !haveContext_;
    SecBuffer inParts[2] = {{static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.data()}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inParts};
    SecBuffer outPart{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outPart};
    ULONG attributes = 0;
    auto* cred = const_cast<CredHandle*>(&layer_->cred);
    SEC_WCHAR* target = target_.empty() ? nullptr : target_.data();
    const SECURITY_STATUS st =
        InitializeSecurityContextW(cred, first ? nullptr : &context_, target, kContextFlags, 0, 0, first ? nullptr : &inDesc,
                                   0, first ? &context_ : nullptr, &outDesc, &attributes, nullptr);
    // Only the first call creates context_; later calls update it. haveContext_ tells the
    // destructor there is one to delete.
    if (first && (st == SEC_I_CONTINUE_NEEDED || st == SEC_E_OK)) haveContext_ = true;

    // The token is copied and Schannel's buffer freed before any return, error paths included.
    std::string token;
    if (outPart.pvBuffer) {
      token.assign(static_cast<const char*>(outPart.pvBuffer), outPart.cbBuffer);
      FreeContextBuffer(outPart.pvBuffer);
    }
    // Nothing was consumed, so in_ is kept whole and more bytes are appended to it.
    if (st == SEC_E_INCOMPLETE_MESSAGE) return readMoreForHandshake([this] { handshakeStep(); });
    if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED && st != SEC_I_INCOMPLETE_CREDENTIALS) {
      return failHandshake("tls: handshake failed: " + describeStatus(st));
    }
    // What the server sent beyond this message stays for the next step (or is application data).
    if (st != SEC_I_INCOMPLETE_CREDENTIALS && !first) {
      // SECBUFFER_EXTRA gives the number of unread bytes at the end of the input. With 5000 bytes
      // in and 1200 extra, the last 1200 stay in in_.
      if (inParts[1].BufferType == SECBUFFER_EXTRA && inParts[1].cbBuffer > 0) {
        in_.erase(in_.begin(), in_.end() - inParts[1].cbBuffer);
      } else {
        in_.clear();
      }
    }
    // Runs once any token has been written. After SEC_E_OK, bytes still in in_ stay there for
    // readRecord to decrypt.
    auto next = [this, st] {
      if (st == SEC_E_OK) return checkServer();
      // Asked for a client certificate we do not have: go on without one, the server decides.
      if (st == SEC_I_INCOMPLETE_CREDENTIALS || !in_.empty()) return handshakeStep();
      readMoreForHandshake([this] { handshakeStep(); });
    };
    // With no token to send, the next step runs straight away.
    if (token.empty()) return next();
    // handshakeOut_ keeps the token alive until async_write completes.
    handshakeOut_ = std::move(token);
    asio::async_write(socket_, asio::buffer(handshakeOut_), [this, next](const ErrorCode& ec, std::size_t) {
      if (ec == asio::error::operation_aborted) return failHandshake("tls: handshake aborted");
      if (ec) return failHandshake("tls: handshake failed: " + ec.message());
      next();
    });
  }

  // Runs on SEC_E_OK, before finishHandshake reports success, so no application data is written to
  // a server that fails any check.
  void checkServer() {
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) {
      return failHandshake("tls: cannot read the negotiated protocol");
    }
    // The connection passes if the TLS 1.2 or the TLS 1.3 client bit is set; any older protocol
    // fails.
    if ((info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
      return failHandshake("tls: server negotiated a protocol below TLS 1.2 (" + hex32(info.dwProtocol) + ")");
    }
    // readRecord accepts post-handshake messages only when this is set.
    tls13_ = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
    PCCERT_CONTEXT server = nullptr;
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server) != SEC_E_OK || !server) {
      return failHandshake("tls: the server sent no certificate");
    }
    auto verified = layer_->verifier.verify(server, host_, hostIsIp_);
    // Freed right after verification; nothing else holds this context.
    CertFreeCertificateContext(server);
    if (!verified) return finishHandshake(fail(verified.error()));
    // sizes_ stays zero until this point. asyncWriteSome before a successful handshake therefore
    // gets n = 0 and sends nothing.
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
      return failHandshake("tls: cannot read the record sizes");
    }
    finishHandshake({});
  }

  // Names the statuses an operator can act on; any other is shown as a hex code.
  static std::string describeStatus(SECURITY_STATUS st) {
    switch (static_cast<unsigned long>(st)) {
      case static_cast<unsigned long>(SEC_E_ALGORITHM_MISMATCH): return "no protocol or cipher in common with the server";
      case static_cast<unsigned long>(SEC_E_ILLEGAL_MESSAGE): return "the server sent an alert";
      case static_cast<unsigned long>(SEC_E_CERT_UNKNOWN): return "the server refused the client certificate";
      default: return "status " + hex32(static_cast<unsigned long>(st));
    }
  }

  // Copies as much as fits. With 100 bytes left and a 40-byte buffer it returns 40 and keeps 60.
  // Once all is handed out, plain_ is emptied and plainPos_ reset, so the string does not keep
  // growing.
  std::size_t takePlain(asio::mutable_buffer buf) {
    const std::size_t n = std::min(buf.size(), plain_.size() - plainPos_);
    std::memcpy(buf.data(), plain_.data() + plainPos_, n);
    plainPos_ += n;
    if (plainPos_ == plain_.size()) {
      plain_.clear();
      plainPos_ = 0;
    }
    return n;
  }

  // Decrypts the next record from in_, reading from the socket until one is whole.
  void readRecord(asio::mutable_buffer buf, net::IoHandler done) {
    // Decrypts records already in in_ before reading the socket. A record that is not yet whole
    // breaks out to read more.
    while (!in_.empty()) {
      // DecryptMessage works in place on in_ and uses the buffers to report where the plain data
      // and any bytes past the record lie.
      SecBuffer parts[4] = {{static_cast<ULONG>(in_.size()), SECBUFFER_DATA, in_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
      const SECURITY_STATUS st = DecryptMessage(&context_, &desc, 0, nullptr);
      if (st == SEC_E_INCOMPLETE_MESSAGE) break;
      if (st == SEC_I_CONTEXT_EXPIRED) {  // the server's close_notify
        peerClosed_ = true;
        in_.clear();
        return post(std::move(done), asio::error::eof, 0);
      }
      // TLS 1.3 hands post-handshake messages (session tickets, key updates) over this way; a
      // renegotiation of TLS 1.2 is refused: nothing we talk to needs one.
      const bool postHandshake = st == SEC_I_RENEGOTIATE && tls13_;
      // Any other status fails the read with protocol_error.
      if (st != SEC_E_OK && !postHandshake) return post(std::move(done), protocolError(), 0);
      std::size_t extra = 0;
      // The plain data is copied into plain_ before in_ is trimmed, because the DATA buffer points
      // into in_.
      for (const SecBuffer& p : parts) {
        if (p.BufferType == SECBUFFER_DATA) plain_.append(static_cast<const char*>(p.pvBuffer), p.cbBuffer);
        if (p.BufferType == SECBUFFER_EXTRA) extra = p.cbBuffer;
      }
      if (extra > 0) {
        // Keeps only the bytes after this record: the start of the next record or message.
        in_.erase(in_.begin(), in_.end() - extra);
      } else {
        in_.clear();
      }
      // After SEC_I_RENEGOTIATE, in_ begins with the post-handshake message, which
      // takePostHandshake feeds back to InitializeSecurityContextW.
      if (postHandshake) return takePostHandshake(buf, std::move(done), 0);
      // A record that decrypts to nothing does not complete the read with 0; the loop goes on to
      // the next record.
      if (!plain_.empty()) return post(std::move(done), {}, takePlain(buf));
    }
    // Reads as readMoreForHandshake does: append, read, then trim to what arrived.
    const std::size_t had = in_.size();
    in_.resize(had + kReadChunk);
    socket_.async_read_some(asio::buffer(in_.data() + had, kReadChunk),
                            [this, had, buf, done = std::move(done)](const ErrorCode& ec, std::size_t n) mutable {
                              in_.resize(had + n);
                              // A close without close_notify reads as end of stream, as on Linux.
                              if (ec) return done(ec, 0);
                              readRecord(buf, std::move(done));
                            });
  }

  // Passes the post-handshake message at the front of in_ to Schannel, sends what it answers
  // (a key update asks for one), then goes on with the records after it. Decrypted data that
  // came before the message is handed out first.
  void takePostHandshake(asio::mutable_buffer buf, net::IoHandler done, int rounds) {
    // Counts rounds from 0 for each message, apart from rounds_.
    if (++rounds > kMaxHandshakeRounds) return post(std::move(done), protocolError(), 0);
    SecBuffer inParts[2] = {{static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.data()}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inParts};
    SecBuffer outPart{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outPart};
    ULONG attributes = 0;
    auto* cred = const_cast<CredHandle*>(&layer_->cred);
    SEC_WCHAR* target = target_.empty() ? nullptr : target_.data();
    // No output context is passed, so the existing context_ is updated in place.
    const SECURITY_STATUS st = InitializeSecurityContextW(cred, &context_, target, kContextFlags, 0, 0, &inDesc, 0, nullptr,
                                                          &outDesc, &attributes, nullptr);
    std::string token;
    if (outPart.pvBuffer) {
      token.assign(static_cast<const char*>(outPart.pvBuffer), outPart.cbBuffer);
      FreeContextBuffer(outPart.pvBuffer);
    }
    // Reads more for an incomplete or continuing message and calls takePostHandshake again with
    // the same count, so the limit holds across reads.
    auto readMore = [this, buf, rounds](net::IoHandler d) mutable {
      const std::size_t had = in_.size();
      in_.resize(had + kReadChunk);
      socket_.async_read_some(asio::buffer(in_.data() + had, kReadChunk),
                              [this, had, buf, rounds, d = std::move(d)](const ErrorCode& ec, std::size_t n) mutable {
                                in_.resize(had + n);
                                if (ec) return d(ec, 0);
                                takePostHandshake(buf, std::move(d), rounds);
                              });
    };
    // Nothing was consumed, so in_ is kept whole and the new bytes are appended.
    if (st == SEC_E_INCOMPLETE_MESSAGE) return readMore(std::move(done));
    if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) return post(std::move(done), protocolError(), 0);
    if (inParts[1].BufferType == SECBUFFER_EXTRA && inParts[1].cbBuffer > 0) {
      in_.erase(in_.begin(), in_.end() - inParts[1].cbBuffer);
    } else {
      in_.clear();
    }
    // A continuing exchange reads more. Otherwise plain data decrypted before the message is
    // handed out first; failing that, reading goes on with the next record.
    auto next = [this, buf, st, readMore](net::IoHandler d) mutable {
      if (st == SEC_I_CONTINUE_NEEDED) return readMore(std::move(d));
      if (!plain_.empty()) return post(std::move(d), {}, takePlain(buf));
      readRecord(buf, std::move(d));
    };
    if (token.empty()) return next(std::move(done));
    // Kept apart from out_ and alive until its write completes.
    postHandshakeOut_ = std::move(token);
    asio::async_write(socket_, asio::buffer(postHandshakeOut_),
                      [next, done = std::move(done)](const ErrorCode& ec, std::size_t) mutable {
                        if (ec) return done(ec, 0);
                        next(std::move(done));
                      });
  }

  tcp::socket socket_;
  // Shared with the layer and its other streams; keeps the credentials valid while this stream
  // exists.
  std::shared_ptr<const LayerState> layer_;
  CtxtHandle context_{};
  bool haveContext_ = false;
  std::string host_;
  bool hostIsIp_ = false;
  std::wstring target_;
  HandshakeHandler handshakeDone_;
  // Handshake rounds so far, reset by asyncHandshake.
  int rounds_ = 0;
  std::string handshakeOut_;
  std::string postHandshakeOut_;  // Schannel's answer to a post-handshake message, being written
  bool tls13_ = false;            // the protocol the handshake settled on
  SecPkgContext_StreamSizes sizes_{};
  std::vector<char> in_;    // received, not yet decrypted
  std::string plain_;       // decrypted, not yet handed out
  std::size_t plainPos_ = 0;
  std::vector<char> out_;   // the record being written
  // Set by close_notify. After that, a read with no leftover plain data and a non-empty buffer
  // ends with eof.
  bool peerClosed_ = false;
};

// Thread-safety: any thread.
class SchannelLayer final : public net::TlsLayer {
 public:
  // Every stream of one layer shares its state; wrap only hands over the socket.
  explicit SchannelLayer(std::shared_ptr<const LayerState> state) : state_(std::move(state)) {}
  std::unique_ptr<net::TlsStream> wrap(tcp::socket socket) override {
    return std::make_unique<SchannelStream>(std::move(socket), state_);
  }

 private:
  std::shared_ptr<const LayerState> state_;
};

// Both kinds start with an empty memory store for added roots and differ only in whether the
// system's roots also count.
Expected<std::unique_ptr<TrustedRoots>> newRoots(bool platform) {
  Store store = memoryStore();
  if (!store) return fail(Error::internal("tls: cannot create a certificate store: " + win32::errorText(GetLastError())));
  return std::unique_ptr<TrustedRoots>(std::make_unique<SchannelRoots>(std::move(store), platform));
}

}  // namespace

Expected<std::unique_ptr<TrustedRoots>> newEmptyRoots() { return newRoots(false); }

Expected<std::unique_ptr<TrustedRoots>> newPlatformRoots() { return newRoots(true); }

// Reads and parses both files. The first PEM certificate is the leaf; any others go into the same
// store. The key must match the leaf's public key before anything is imported. The key then goes
// into a new randomly named container, which is attached to the leaf. If the import or the
// attachment fails, the container is removed again.
Expected<std::unique_ptr<ClientIdentity>> loadClientIdentity(const std::string& certFile, const std::string& keyFile) {
  auto certPem = readFile(certFile);
  if (!certPem) return fail(certPem.error());
  auto keyPem = readFile(keyFile);
  if (!keyPem) return fail(keyPem.error());
  const std::vector<std::string> certs = pemCertificateBlocks(*certPem);
  if (certs.empty()) return fail(Error::invalidArgument("tls: failed to find any PEM data in certificate input"));
  auto key = net::parsePrivateKeyPem(*keyPem);
  if (!key) return fail(key.error());

  Store store = memoryStore();
  if (!store) return fail(Error::internal("tls: cannot create a certificate store: " + win32::errorText(GetLastError())));
  PCCERT_CONTEXT leaf = nullptr;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    // CERT_STORE_ADD_ALWAYS keeps every block, duplicates included. Only the first call asks for a
    // context, which becomes leaf.
    const BOOL ok = CertAddEncodedCertificateToStore(store.get(), kCertEncoding, reinterpret_cast<const BYTE*>(certs[i].data()),
                                                     static_cast<DWORD>(certs[i].size()), CERT_STORE_ADD_ALWAYS,
                                                     i == 0 ? &leaf : nullptr);
    if (!ok) {
      // leaf is set only once the first certificate was added, so a failure on the first block has
      // nothing to free.
      if (leaf) CertFreeCertificateContext(leaf);
      return fail(Error::invalidArgument("tls: cannot parse the client certificate: " + win32::errorText(GetLastError())));
    }
  }
  // From here leafOwner frees the leaf on every failure return, until release hands it to the
  // identity.
  std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> leafOwner(leaf, &CertFreeCertificateContext);
  const CERT_PUBLIC_KEY_INFO& spki = leaf->pCertInfo->SubjectPublicKeyInfo;
  const std::string_view bits(reinterpret_cast<const char*>(spki.PublicKey.pbData), spki.PublicKey.cbData);
  // An algorithm OID that is missing is passed as an empty string, not null.
  if (!net::keyMatchesPublicKey(*key, spki.Algorithm.pszObjId ? spki.Algorithm.pszObjId : "", bits)) {
    return fail(Error::invalidArgument("tls: private key does not match public key"));
  }

  auto container = randomContainerName();
  if (!container) return fail(container.error());
  const bool rsa = key->kind == net::PrivateKeyParts::Kind::Rsa;
  const auto keyStore = rsa ? SchannelIdentity::KeyStore::Capi : SchannelIdentity::KeyStore::Cng;
  auto imported = rsa ? importRsaKey(*key, *container) : importEcKey(*key, *container);
  if (!imported) {
    SchannelIdentity::removeKey(*container, keyStore);
    return fail(imported.error());
  }
  CRYPT_KEY_PROV_INFO provider{};
  provider.pwszContainerName = container->data();
  if (rsa) {
    provider.pwszProvName = const_cast<LPWSTR>(MS_ENH_RSA_AES_PROV_W);
    provider.dwProvType = PROV_RSA_AES;
    // CAPI names the key pair within the container by its key spec; the CNG branch sets none.
    provider.dwKeySpec = AT_KEYEXCHANGE;
  } else {
    // CNG keys are found by container and provider name alone, with dwProvType left at 0.
    provider.pwszProvName = const_cast<LPWSTR>(MS_KEY_STORAGE_PROVIDER);
  }
  // The certificate finds its private key through this property when Schannel signs with the
  // client certificate.
  if (!CertSetCertificateContextProperty(leaf, CERT_KEY_PROV_INFO_PROP_ID, 0, &provider)) {
    const DWORD err = GetLastError();
    SchannelIdentity::removeKey(*container, keyStore);
    return fail(Error::unavailable("tls: cannot attach the private key: " + win32::errorText(err)));
  }
  // The store, the leaf and the container pass to the identity, whose destructor frees the leaf
  // and deletes the key.
  return std::unique_ptr<ClientIdentity>(
      std::make_unique<SchannelIdentity>(std::move(store), leafOwner.release(), std::move(*container), keyStore));
}

namespace net {

// The roots and the identity must come from this file's factories: the dynamic_casts reject any
// other implementation. The verifier is built before the credentials. The client certificate is
// offered only when an identity is given.
Expected<std::shared_ptr<TlsLayer>> newTlsLayer(std::shared_ptr<const TrustedRoots> roots,
                                                std::shared_ptr<const ClientIdentity> identity) {
  const auto* r = dynamic_cast<const SchannelRoots*>(roots.get());
  if (!r) return fail(Error::invalidArgument("tls: no trusted roots"));
  const auto* id = identity ? dynamic_cast<const SchannelIdentity*>(identity.get()) : nullptr;
  if (identity && !id) return fail(Error::invalidArgument("tls: foreign client identity"));

  auto state = std::make_shared<LayerState>();
  state->roots = roots;
  state->identity = identity;
  auto engine = state->verifier.init(*r);
  if (!engine) return fail(engine.error());

  // Holds the one client certificate. paCred points at it only with an identity; otherwise cCreds
  // stays 0.
  PCCERT_CONTEXT certs[1] = {id ? id->cert() : nullptr};
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  // SCH_CRED_MANUAL_CRED_VALIDATION pairs with ISC_REQ_MANUAL_CRED_VALIDATION: ChainVerifier
  // judges the server's certificate, not Schannel. SCH_CRED_NO_DEFAULT_CREDS stops Schannel from
  // picking a client certificate on its own.
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  if (id) {
    cred.cCreds = 1;
    cred.paCred = certs;
  }
  // TLS 1.3 where this form of the credentials allows it, else TLS 1.2 alone.
  SECURITY_STATUS st = SEC_E_INTERNAL_ERROR;
  // The first pass asks for TLS 1.2 and 1.3 together, the second for 1.2 alone. If both fail, the
  // status of the last attempt is reported.
  for (const DWORD protocols : {static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT),
                                static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT)}) {
    cred.grbitEnabledProtocols = protocols;
    TimeStamp expiry;
    st = AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                   nullptr, &state->cred, &expiry);
    if (st == SEC_E_OK) break;
  }
  if (st != SEC_E_OK) {
    return fail(Error::unavailable("tls: cannot acquire Schannel credentials: status " + hex32(static_cast<unsigned long>(st))));
  }
  // Only now does LayerState hold a handle that its destructor must free.
  state->haveCred = true;
  return std::shared_ptr<TlsLayer>(std::make_shared<SchannelLayer>(std::move(state)));
}

}  // namespace net

}  // namespace zarvo::platform
