// TLS over OpenSSL: root pools as X509_STORE, the client certificate pair, and TLS streams as
// asio::ssl::stream. OpenSSL checks the chain and the host name (or IP address) inside the
// handshake and aborts it on a mismatch, before the client could write anything of its own.
#include <boost/asio/ssl.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/net/stream.h"
#include "platform/tls.h"

namespace zarvo::platform {

namespace {

namespace ssl = boost::asio::ssl;
using net::ErrorCode;
using net::tcp;

// Takes the most recent entry of OpenSSL's thread-local error queue, then empties the queue so
// later calls see no stale errors; a code without a reason string is shown in hex.
std::string opensslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("error {:#x}", code);
}

// These deleters let the unique_ptr aliases below free OpenSSL objects with their own free
// functions.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Thread-safety: addDer while building (one task); then read-only, shared by SSL contexts.
class OpenSslRoots final : public TrustedRoots {
 public:
  // Takes over the one reference of s, which the destructor releases; SSL contexts that use the
  // store take references of their own in configure.
  explicit OpenSslRoots(X509_STORE* s) : store_(s) {}
  ~OpenSslRoots() override { X509_STORE_free(store_); }

  bool addDer(std::string_view der) override {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 reads one DER certificate. On failure it leaves an error on the queue, which is
    // cleared so it does not leak into later reasons.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
      ERR_clear_error();
      return false;
    }
    // A certificate that is there already counts as added, as in a pool.
    X509_STORE_add_cert(store_, cert.get());
    ERR_clear_error();
    // added_ counts accepted calls, duplicates included, not distinct certificates.
    ++added_;
    return true;
  }
  int addedCount() const override { return added_; }
  X509_STORE* store() const { return store_; }

 private:
  X509_STORE* store_;
  int added_ = 0;
};

// Thread-safety: immutable.
class OpenSslIdentity final : public ClientIdentity {
 public:
  // leaf is the certificate presented to the server, chain holds the certificates sent after it,
  // and key is the private key matching leaf.
  OpenSslIdentity(X509Ptr leaf, std::vector<X509Ptr> chain, PkeyPtr key)
      : leaf_(std::move(leaf)), chain_(std::move(chain)), key_(std::move(key)) {}
  X509* leaf() const { return leaf_.get(); }
  const std::vector<X509Ptr>& chain() const { return chain_; }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  X509Ptr leaf_;
  std::vector<X509Ptr> chain_;
  PkeyPtr key_;
};

bool isIpLiteral(const std::string& host) {
  ErrorCode ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

// Thread-safety: one I/O thread.
class OpenSslStream final : public net::TlsStream {
 public:
  OpenSslStream(tcp::socket s, ssl::context& ctx) : stream_(std::move(s), ctx) {}

  void asyncHandshake(const std::string& host, HandshakeHandler done) override {
    SSL* h = stream_.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    // A wildcard must cover a whole label, so a pattern such as "w*.host.test" matches nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool ok = false;
    // An IP address is checked against the certificate's IP entries and sent without SNI, which
    // carries host names only; a host name is both checked and sent as SNI.
    if (isIpLiteral(host)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    } else {
      ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
           SSL_set_tlsext_host_name(h, host.c_str()) == 1;
    }
    if (!ok) {
      const std::string why = opensslReason();
      // The error is posted rather than called, so done never runs inside asyncHandshake itself.
      boost::asio::post(stream_.get_executor(), [done = std::move(done), why, host] {
        done(fail(Error::unavailable(fmt::format("tls: cannot check host {}: {}", host, why))));
      });
      return;
    }
    // The handler captures this, so the stream must outlive the handshake.
    stream_.async_handshake(ssl::stream_base::client, [this, done = std::move(done)](const ErrorCode& ec) {
      if (!ec) return done({});
      done(fail(Error::unavailable(describeHandshakeFailure(ec))));
    });
  }

  void asyncReadSome(boost::asio::mutable_buffer buf, net::IoHandler done) override {
    stream_.async_read_some(buf, [done = std::move(done)](const ErrorCode& ec, std::size_t n) {
      // Many servers end a connection without close_notify; an HTTP body that is cut short still
      // fails in the parser, which knows how long it should be.
      if (ec == ssl::error::stream_truncated) return done(boost::asio::error::eof, n);
      done(ec, n);
    });
  }

  void asyncWriteSome(boost::asio::const_buffer buf, net::IoHandler done) override {
    stream_.async_write_some(buf, std::move(done));
  }

  tcp::socket& socket() override { return stream_.next_layer(); }

 private:
  std::string describeHandshakeFailure(const ErrorCode& ec) {
    // The verify result is read first because a rejected certificate reaches asio as a generic
    // handshake error; X509_V_OK means the chain passed and the failure lies elsewhere.
    const long verify = SSL_get_verify_result(stream_.native_handle());
    ERR_clear_error();
    if (verify != X509_V_OK) {
      return fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    }
    if (ec == boost::asio::error::operation_aborted) return "tls: handshake aborted";
    return fmt::format("tls: handshake failed: {}", ec.message());
  }

  ssl::stream<tcp::socket> stream_;
};

// Thread-safety: any thread (the SSL context is only read after construction).
class OpenSslLayer final : public net::TlsLayer {
 public:
  OpenSslLayer() : ctx_(ssl::context::tls_client) {}

  Expected<void> configure(const OpenSslRoots& roots, const OpenSslIdentity* identity) {
    SSL_CTX* c = ctx_.native_handle();
    // A server that offers only versions older than TLS 1.2 fails the handshake.
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) {
      return fail(Error::internal("tls: cannot set the minimum version: " + opensslReason()));
    }
    // SSL_VERIFY_PEER with no callback makes any chain error abort the handshake.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // SSL_CTX_set_cert_store takes over one reference, so one is added first; the store then stays
    // alive for as long as either the roots object or this context holds it.
    X509_STORE_up_ref(roots.store());
    SSL_CTX_set_cert_store(c, roots.store());
    if (identity) {
      if (SSL_CTX_use_certificate(c, identity->leaf()) != 1 || SSL_CTX_use_PrivateKey(c, identity->key()) != 1) {
        return fail(Error::invalidArgument("tls: cannot use the client certificate: " + opensslReason()));
      }
      for (const auto& extra : identity->chain()) {
        // add1 takes a reference of its own, and the identity keeps its copies.
        if (SSL_CTX_add1_chain_cert(c, extra.get()) != 1) {
          return fail(Error::invalidArgument("tls: cannot use the client certificate chain: " + opensslReason()));
        }
      }
    }
    return {};
  }

  std::unique_ptr<net::TlsStream> wrap(tcp::socket socket) override {
    // Each stream keeps a reference to ctx_, so this layer must outlive every stream it wraps.
    return std::make_unique<OpenSslStream>(std::move(socket), ctx_);
  }

 private:
  ssl::context ctx_;
};

Expected<std::string> readWhole(const std::string& path) {
  auto data = readFile(path);
  if (!data) return fail(data.error());
  return data;
}

}  // namespace

Expected<std::unique_ptr<TrustedRoots>> newEmptyRoots() {
  X509_STORE* s = X509_STORE_new();
  if (!s) return fail(Error::internal("X509_STORE_new: " + opensslReason()));
  return std::unique_ptr<TrustedRoots>(std::make_unique<OpenSslRoots>(s));
}

Expected<std::unique_ptr<TrustedRoots>> newPlatformRoots() {
  X509_STORE* s = X509_STORE_new();
  if (!s) return fail(Error::internal("X509_STORE_new: " + opensslReason()));
  auto roots = std::make_unique<OpenSslRoots>(s);
  // Loads OpenSSL's default CA file and folder; on failure, roots frees the store when it goes out
  // of scope.
  if (X509_STORE_set_default_paths(s) != 1) {
    return fail(Error::unavailable("cannot load the default verify paths: " + opensslReason()));
  }
  ERR_clear_error();
  return std::unique_ptr<TrustedRoots>(std::move(roots));
}

Expected<std::unique_ptr<ClientIdentity>> loadClientIdentity(const std::string& certFile, const std::string& keyFile) {
  auto certPem = readWhole(certFile);
  if (!certPem) return fail(certPem.error());
  auto keyPem = readWhole(keyFile);
  if (!keyPem) return fail(keyPem.error());

  std::vector<X509Ptr> certs;
  {
    BioPtr bio(BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
    ERR_clear_error();
  }
  if (certs.empty()) return fail(Error::invalidArgument("tls: failed to find any PEM data in certificate input"));
  PkeyPtr key;
  {
    BioPtr bio(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
    // No passphrase callback: an encrypted key cannot be used unattended.
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    ERR_clear_error();
  }
  if (!key) return fail(Error::invalidArgument("tls: failed to find any PEM data in key input"));
  // The first certificate must be the one that matches the key; it becomes the leaf, and the rest,
  // in file order, form the chain.
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return fail(Error::invalidArgument("tls: private key does not match public key"));
  }
  X509Ptr leaf = std::move(certs.front());
  certs.erase(certs.begin());
  return std::unique_ptr<ClientIdentity>(
      std::make_unique<OpenSslIdentity>(std::move(leaf), std::move(certs), std::move(key)));
}

namespace net {

Expected<std::shared_ptr<TlsLayer>> newTlsLayer(std::shared_ptr<const TrustedRoots> roots,
                                                std::shared_ptr<const ClientIdentity> identity) {
  // Only roots and identities made in this file work here; identity may be null, which means no
  // client certificate.
  const auto* r = dynamic_cast<const OpenSslRoots*>(roots.get());
  if (!r) return fail(Error::invalidArgument("tls: no trusted roots"));
  const auto* id = identity ? dynamic_cast<const OpenSslIdentity*>(identity.get()) : nullptr;
  if (identity && !id) return fail(Error::invalidArgument("tls: foreign client identity"));
  auto layer = std::make_shared<OpenSslLayer>();
  auto ok = layer->configure(*r, id);
  if (!ok) return fail(ok.error());
  return std::shared_ptr<TlsLayer>(std::move(layer));
}

}  // namespace net

}  // namespace zarvo::platform
