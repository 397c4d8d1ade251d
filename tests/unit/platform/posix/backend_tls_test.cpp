// The two backend clients over real HTTPS against the development backend: whose certificates
// each trusts, the client certificate, the start-up lines, and a server signed by the wrong
// authority that must not see a single request byte.
//
// "Platform roots" are OpenSSL's default verify paths, pointed by SSL_CERT_FILE/SSL_CERT_DIR at a
// second backend's CA while the clients are built, so both sides of every rule can be seen.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fakes/test_support.h"
#include "platform/http.h"
#include "unit/platform/posix/dev_backend_process.h"

namespace zarvo::platform {
namespace {

using testing::DevBackendProcess;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Backends started for one test, in parallel.
class Backends {
 public:
  // Each backend gets its own state folder ("b0", "b1", ...) in the test's temporary folder and is
  // started here. Readiness is awaited only later in ready(), so the openssl key generation of all
  // of them runs at the same time.
  explicit Backends(const TempDir& dir, std::vector<std::vector<std::string>> argsPerBackend) {
    int i = 0;
    for (auto& args : argsPerBackend) list_.push_back(std::make_unique<DevBackendProcess>(dir.file("b" + std::to_string(i++)), args));
  }
  // Waits for the backends in list order and stops at the first that gives no start line, leaving
  // that backend's reason in why.
  bool ready(std::string& why) {
    for (auto& b : list_) {
      if (!b->waitReady(why)) return false;
    }
    return true;
  }
  // Index i is the backend built from the i-th argument list given to the constructor.
  DevBackendProcess& operator[](std::size_t i) { return *list_[i]; }

 private:
  // Held by pointer because DevBackendProcess cannot be copied and owns a child process that its
  // destructor stops.
  std::vector<std::unique_ptr<DevBackendProcess>> list_;
};

// What a case sets on HttpClientConfig; the cases treat an empty path as "not given".
struct ClientSpec {
  HttpClientSide side = HttpClientSide::Agent;
  std::string baseUrl;
  std::string caFile;
  std::string caDir;
  std::string clientCert;
  std::string clientKey;
};

// Lets a case name only the fields it needs; the trailing paths default to empty.
ClientSpec spec(HttpClientSide side, std::string url, std::string caFile = "", std::string caDir = "",
               std::string cert = "", std::string key = "") {
  return ClientSpec{side, std::move(url), std::move(caFile), std::move(caDir), std::move(cert), std::move(key)};
}

// Builds a client while `platformCa` stands for the platform's roots.
std::shared_ptr<HttpClient> buildClient(const ClientSpec& s, const std::string& platformCa, const TempDir& dir) {
  // SSL_CERT_DIR is pointed at this empty folder so the only default root is the file named by
  // SSL_CERT_FILE, i.e. platformCa.
  std::filesystem::create_directories(dir.file("no-cert-dir"));
  // The ScopedEnv values hold only for this call, so any default roots the client trusts are the
  // ones in force while newHTTPClient builds it.
  ScopedEnv file("SSL_CERT_FILE", platformCa);
  ScopedEnv certDir("SSL_CERT_DIR", dir.file("no-cert-dir"));
  HttpClientConfig c;
  c.side = s.side;
  c.baseUrl = s.baseUrl;
  c.caFile = s.caFile;
  c.caDir = s.caDir;
  c.clientCert = s.clientCert;
  c.clientKey = s.clientKey;
  return newHTTPClient(c);
}

// Any HTTP response counts as success, whatever its status, because only the TLS handshake is
// being judged; "zk-none" is a key the backend is not expected to accept.
Expected<HttpResponse> get(HttpClient& c, const std::string& url) {
  return c.send(Context::background(), HttpRequest{"GET", url + "/agent/config", {{"X-API-Key", "zk-none"}}, ""});
}

// Copies the error text out for the assertion message when the request fails.
bool trusted(HttpClient& c, const std::string& apiUrl, std::string& error) {
  auto r = get(c, apiUrl);
  if (r) return true;
  error = r.error().text();
  return false;
}

std::string upperScheme(std::string url) {
  for (std::size_t i = 0; i < 5; ++i) url[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(url[i])));
  return url;
}

// Two backends, each with its own CA. b[0]'s CA is given to clients as a CA file or folder, and
// b[1]'s CA plays the platform roots. Each case checks which of the two servers a client built
// from the spec trusts, and which start-up lines it logs.
TEST(BackendTlsTest, TrustedRootsOfTheAgentAndTheCollectorClient) {
  TempDir dir;
  Backends b(dir, {{}, {}});
  std::string why;
  ASSERT_TRUE(b.ready(why)) << why;
  DevBackendProcess& priv = b[0];      // signed by the private CA in the CA file
  DevBackendProcess& platform = b[1];  // signed by the CA standing for the platform's roots

  // A folder with the private CA under three names: only "*.pem" (case-sensitive) counts.
  const std::string caDir = dir.file("cas");
  // caDir holds the same private CA as a.pem, b.PEM and c.crt, while onlyOthers holds only b.PEM
  // and c.crt. The collector therefore finds one file to load in the first folder and none in the
  // second.
  std::filesystem::create_directories(caDir);
  const std::string pem = testing::readAll(priv.caFile());
  testing::writeAll(caDir + "/b.PEM", pem);
  testing::writeAll(caDir + "/c.crt", pem);
  const std::string onlyOthers = dir.file("cas-no-pem");
  std::filesystem::create_directories(onlyOthers);
  testing::writeAll(onlyOthers + "/b.PEM", pem);
  testing::writeAll(onlyOthers + "/c.crt", pem);
  testing::writeAll(caDir + "/a.pem", pem);

  // privateTrusted and platformTrusted are the expected results against b[0] and b[1]; lines must
  // match the captured log exactly, in order.
  struct Case {
    const char* name;
    ClientSpec spec;
    bool privateTrusted;
    bool platformTrusted;
    std::vector<std::string> lines;
  };
  const auto A = HttpClientSide::Agent;
  const auto C = HttpClientSide::Collector;
  const std::string url = priv.apiUrl();
  // The agent's CA file replaces the platform roots, so b[1] stops being trusted. The collector's
  // CA file or folder adds to them, so both are trusted. The agent logs nothing and ignores a CA
  // folder.
  const std::vector<Case> cases = {
      {"agent, platform roots", spec(A, url), false, true, {}},
      {"agent, CA file replaces the platform roots", spec(A, url, priv.caFile()), true, false, {}},
      {"agent, upper-case HTTPS scheme", spec(A, upperScheme(url), priv.caFile()), true, false, {}},
      {"agent ignores the CA folder", spec(A, url, "", caDir), false, true, {}},
      {"collector, platform roots", spec(C, url), false, true, {}},
      {"collector, CA file adds to the platform roots",
       spec(C, url, priv.caFile()),
       true,
       true,
       {"Custom CA certificate loaded from " + priv.caFile()}},
      {"collector, CA folder adds a.pem", spec(C, url, "", caDir), true, true, {"Loaded CA certificate from " + caDir + "/a.pem"}},
      {"collector, CA folder without *.pem", spec(C, url, "", onlyOthers), false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so only the lines logged while this client is built are compared.
    LogCapture log;
    auto client = buildClient(c.spec, platform.caFile(), dir);
    EXPECT_EQ(log.lines(), c.lines);
    std::string error;
    // In the upper-case case the request URL keeps the upper-case scheme too, so the request
    // itself goes through the "HTTPS" spelling.
    const std::string privUrl = c.spec.baseUrl.starts_with("HTTPS") ? upperScheme(priv.apiUrl()) : priv.apiUrl();
    EXPECT_EQ(trusted(*client, privUrl, error), c.privateTrusted) << error;
    if (!c.privateTrusted) {
      // An untrusted server must fail on certificate verification, not on some other connection
      // error.
      EXPECT_NE(error.find("tls: failed to verify certificate"), std::string::npos) << error;
    }
    EXPECT_EQ(trusted(*client, platform.apiUrl(), error), c.platformTrusted) << error;
  }
}

// The CA file here either holds no PEM block or does not exist. The agent logs a lower-case
// "warning:" and the collector an "ERROR:" line. Either way the client keeps the platform roots,
// which here are the very backend it talks to.
TEST(BackendTlsTest, UnusableCaFileIsLoggedOnceAndLeavesThePlatformRoots) {
  TempDir dir;
  Backends b(dir, {{}});
  std::string why;
  ASSERT_TRUE(b.ready(why)) << why;
  DevBackendProcess& platform = b[0];
  const std::string noPem = dir.file("no-pem.pem");
  testing::writeAll(noPem, "just text, no PEM block\n");
  const std::string missing = dir.file("missing.pem");

  struct Case {
    HttpClientSide side;
    std::string caFile;
    std::string line;
  };
  const std::vector<Case> cases = {
      {HttpClientSide::Agent, noPem, "warning: cannot parse CA file " + noPem},
      {HttpClientSide::Collector, noPem, "ERROR: Cannot parse CA file " + noPem + " - invalid PEM format"},
      {HttpClientSide::Agent, missing, "warning: cannot read CA file " + missing + ": open " + missing},
      {HttpClientSide::Collector, missing, "ERROR: Cannot read CA file " + missing + ": open " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    auto client = buildClient(spec(c.side, platform.apiUrl(), c.caFile), platform.caFile(), dir);
    const auto lines = log.lines();
    // Exactly one line per bad file; a second one would mean the failure was reported twice.
    ASSERT_EQ(lines.size(), 1u);
    // starts_with because, for a missing file, the line goes on after "open <path>" with the
    // system's reason.
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    std::string error;
    // Trust here comes from the platform roots alone, since the CA file could not be used.
    EXPECT_TRUE(trusted(*client, platform.apiUrl(), error)) << error;
    EXPECT_EQ(log.lines().size(), 1u);  // requests log nothing
  }
}

TEST(BackendTlsTest, ClientCertificateDemandedAndPresented) {
  TempDir dir;
  // This backend refuses a TLS handshake in which the client presents no certificate.
  Backends b(dir, {{"--require-client-cert"}});
  std::string why;
  ASSERT_TRUE(b.ready(why)) << why;
  DevBackendProcess& mtls = b[0];
  const std::string url = mtls.apiUrl();
  const std::string missingKey = dir.file("missing-key.pem");

  struct Case {
    const char* name;
    ClientSpec spec;
    bool accepted;
    std::vector<std::string> lines;
  };
  const auto A = HttpClientSide::Agent;
  const auto C = HttpClientSide::Collector;
  const std::string ca = mtls.caFile();
  const std::vector<Case> cases = {
      {"agent presents the pair", spec(A, url, ca, "", mtls.clientCert(), mtls.clientKey()), true, {}},
      {"collector presents the pair",
       spec(C, url, ca, "", mtls.clientCert(), mtls.clientKey()),
       true,
       {"Custom CA certificate loaded from " + ca, "Client certificate loaded for mTLS authentication"}},
      {"agent with the certificate only", spec(A, url, ca, "", mtls.clientCert(), ""), false, {}},
      {"collector with the key only", spec(C, url, ca, "", "", mtls.clientKey()), false, {"Custom CA certificate loaded from " + ca}},
      {"agent with a missing key file",
       spec(A, url, ca, "", mtls.clientCert(), missingKey),
       false,
       {"warning: cannot load client cert/key: open " + missingKey + ": No such file or directory"}},
      {"collector with a missing key file",
       spec(C, url, ca, "", mtls.clientCert(), missingKey),
       false,
       {"Custom CA certificate loaded from " + ca,
        "ERROR: Cannot load client cert/key: open " + missingKey + ": No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The platform-roots file is never written, so only the CA file in the spec can make the
    // backend trusted.
    auto client = buildClient(c.spec, dir.file("no-platform-roots.pem"), dir);
    // The collector logs the CA load and, with a usable pair, a client-certificate line. The agent
    // logs only when the pair cannot be loaded. A certificate or key given alone is not presented
    // and logs nothing beyond the CA line.
    EXPECT_EQ(log.lines(), c.lines);
    auto r = get(*client, url);
    // On failure the message carries the error text; on success it carries the status.
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? std::to_string(r->status) : r.error().text());
    if (r) {
      EXPECT_EQ(r->status, 401);  // past TLS: the backend judges the key
    }
  }
}

// A TLS server that counts the application bytes a client sends it.
class CountingTlsServer {
 public:
  CountingTlsServer(const std::string& cert, const std::string& key)
      : ctx_(boost::asio::ssl::context::tls_server),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(cert);
    ctx_.use_private_key_file(key, boost::asio::ssl::context::pem);
    // The acceptor is already listening when the constructor returns, so a client that connects
    // right after is queued for this accept.
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(s, ctx_);
      tls.handshake(boost::asio::ssl::stream_base::server, ec);
      handshakeOk_ = !ec;
      if (ec) return;
      char buf[4096];
      for (;;) {
        // read_some can return bytes and an error together, so the bytes are kept before ec is
        // looked at.
        const std::size_t n = tls.read_some(boost::asio::buffer(buf), ec);
        received_.append(buf, n);
        // One request is enough: answer it so the client finishes.
        if (received_.find("\r\n\r\n") != std::string::npos) {
          boost::asio::write(tls, boost::asio::buffer(std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")), ec);
          return;
        }
        // A read error or the client closing ends the exchange without an answer.
        if (ec) return;
      }
    });
  }
  // Joins the server thread before its members are destroyed.
  ~CountingTlsServer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // After the exchange.
  bool handshakeOk() {
    if (thread_.joinable()) thread_.join();
    return handshakeOk_;
  }
  const std::string& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // ioc_ must stay declared before acceptor_, which is built from it in the initializer list;
  // members are initialized in declaration order.
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> handshakeOk_{false};
  // Written only by the server thread; read by the test after the join.
  std::string received_;
};

// The client's platform roots are the other authority's CA, which would vouch for the impostor.
// Because the agent's CA file replaces the platform roots, the impostor fails verification. The
// server must then see no completed handshake and not a single byte of the request that carries
// the key.
TEST(BackendTlsTest, ServerOfAnotherAuthorityReceivesNoRequestByte) {
  TempDir dir;
  Backends b(dir, {{}, {}});
  std::string why;
  ASSERT_TRUE(b.ready(why)) << why;
  DevBackendProcess& ours = b[0];
  DevBackendProcess& other = b[1];

  // The URL is left empty here and set to each server's address below.
  const HttpRequest secret{"POST", "", {{"X-API-Key", "zk-secret-key"}, {"Content-Type", "application/json"}}, "{\"k\":1}"};
  {
    CountingTlsServer impostor(other.serverCert(), other.serverKey());
    auto client = buildClient(spec(HttpClientSide::Agent, impostor.url(), ours.caFile()), other.caFile(), dir);
    HttpRequest req = secret;
    req.url = impostor.url() + "/api/v1/ingest/error";
    auto r = client->send(Context::background(), req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("tls: failed to verify certificate"), std::string::npos) << r.error().text();
    // The client aborts the handshake, so the server side never completes it.
    EXPECT_FALSE(impostor.handshakeOk());
    EXPECT_EQ(impostor.received(), "");
  }
  {
    // The same server with our authority's certificate does get the request: the count works.
    CountingTlsServer genuine(ours.serverCert(), ours.serverKey());
    // The same client setup against a server whose certificate comes from the trusted authority.
    auto client = buildClient(spec(HttpClientSide::Agent, genuine.url(), ours.caFile()), other.caFile(), dir);
    HttpRequest req = secret;
    req.url = genuine.url() + "/api/v1/ingest/error";
    auto r = client->send(Context::background(), req);
    // Succeeds with the server's 204 answer.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(genuine.handshakeOk());
    // The key header reaches this server, which shows that an empty received() above really means
    // nothing was sent.
    EXPECT_NE(genuine.received().find("X-API-Key: zk-secret-key"), std::string::npos);
  }
}

}  // namespace
}  // namespace zarvo::platform
