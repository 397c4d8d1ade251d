// The TLS layer of each build (OpenSSL on Linux, Schannel on Windows) against the same Python TLS
// peers (tests/peers/tls_peers.py, started by CTest before the tests): which servers each client
// trusts, the host and protocol checks, client certificates in their PEM forms, no request byte
// for a server that fails the checks, and the overall limit against a server that stalls after
// its handshake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "platform/http.h"
#include "platform/net/backend_tls.h"
#include "platform/tls.h"
#include "test_paths.h"

namespace zarvo::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;

// The running peers, from the manifest they wrote.
class Peers {
 public:
  // A read or parse failure is kept in error_ rather than thrown, so SetUp can fail each test with
  // the reason.
  Peers() {
    std::string text;
    try {
      text = testing::readAll(ZARVO_TLS_PEERS_FILE);
      manifest_ = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
      error_ = std::string("no TLS peers manifest at ") + ZARVO_TLS_PEERS_FILE + ": " + e.what();
    }
  }
  const std::string& error() const { return error_; }

  // The manifest lists separate paths for Windows builds under "windows_files".
  std::string file(const std::string& name) const {
#ifdef _WIN32
    return manifest_["windows_files"][name].get<std::string>();
#else
    return manifest_["files"][name].get<std::string>();
#endif
  }
  std::string url(const std::string& listener, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(manifest_["ports"][listener].get<int>());
  }
  std::string clientName() const { return manifest_["client_cn"].get<std::string>(); }

  // What a listener has seen so far.
  nlohmann::json stats(const std::string& listener) const {
    auto c = newHTTPClient(HttpClientConfig{});
    // Stats come from the peers' plain-HTTP control port, one listener at a time.
    const std::string url = "http://127.0.0.1:" + std::to_string(manifest_["control"].get<int>()) + "/stats/" + listener;
    auto r = c->send(Context::background(), HttpRequest{"GET", url, {}, ""});
    // Any failure gives an empty object, so callers fall back to the defaults they pass to
    // value().
    if (!r || r->status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(r->body);
  }

 private:
  nlohmann::json manifest_;
  std::string error_;
};

class TlsLayerTest : public ::testing::Test {
 protected:
  // Each test stops here if the peers manifest could not be read.
  void SetUp() override { ASSERT_EQ(peers.error(), ""); }

  std::shared_ptr<HttpClient> client(HttpClientSide side, const std::string& caFile = "", const std::string& caDir = "",
                                     const std::string& cert = "", const std::string& key = "", Clock* clock = nullptr) {
    // Empty strings mean no CA file, no CA folder or no client certificate; a null clock leaves
    // the client on its own clock.
    HttpClientConfig c;
    c.side = side;
    c.baseUrl = "https://backend.invalid";
    c.caFile = caFile;
    c.caDir = caDir;
    c.clientCert = cert;
    c.clientKey = key;
    c.clock = clock;
    return newHTTPClient(c);
  }

  static Expected<HttpResponse> post(HttpClient& c, const std::string& url) {
    return c.send(Context::background(),
                  HttpRequest{"POST", url + "/api/v1/ingest/agent-1/logs", {{"X-API-Key", "zk-secret-key"}}, "[{\"k\":1}]"});
  }

  Peers peers;
};

// The agent trusts only its CA file: it ignores a CA folder and falls back to the platform roots
// when the file is DER rather than PEM. The collector adds the folder's authorities. The server's
// certificate must name the IP or host dialled, and a server capped at TLS 1.1 is refused. Every
// refusal is unavailable and mentions "tls: ".
TEST_F(TlsLayerTest, TrustAndHostChecks) {
  TempDir dir;
  // A CA folder holding the other authority, and the private CA in DER form (not PEM).
  const std::string otherDir = dir.file("other-cas");
  std::filesystem::create_directories(otherDir);
  // The fresh folder holds only the other authority, so acceptance there can come from nothing
  // else.
  testing::writeAll(otherDir + "/other.pem", testing::readAll(peers.file("other.pem")));
  const std::string ca = peers.file("ca.pem");
  const auto A = HttpClientSide::Agent;
  const auto C = HttpClientSide::Collector;

  struct Case {
    const char* name;
    HttpClientSide side;
    std::string caFile;
    std::string caDir;
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"agent, CA file, IP address", A, ca, "", peers.url("good"), true},
      {"agent, CA file, host name", A, ca, "", peers.url("good", "localhost"), true},
      {"agent, CA file, other authority", A, ca, "", peers.url("other"), false},
      {"agent, platform roots only", A, "", "", peers.url("good"), false},
      {"agent, CA file in DER form falls back to the platform roots", A, peers.file("ca.der"), "", peers.url("good"), false},
      {"agent ignores the CA folder", A, ca, otherDir, peers.url("other"), false},
      {"address not in the certificate", A, ca, "", peers.url("wrongname"), false},
      {"name not in the certificate", A, ca, "", peers.url("wrongname", "localhost"), false},
      {"server capped at TLS 1.1", A, ca, "", peers.url("tls11"), false},
      {"collector, CA file", C, ca, "", peers.url("good"), true},
      {"collector, CA file, other authority", C, ca, "", peers.url("other"), false},
      {"collector, CA folder adds the other authority", C, ca, otherDir, peers.url("other"), true},
      {"collector, platform roots only", C, "", "", peers.url("good"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client(c.side, c.caFile, c.caDir);
    auto r = post(*cl, c.url);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 200);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().isUnavailable()) << r.error().text();
      EXPECT_THAT(r.error().text(), HasSubstr("tls: "));
    }
  }
}

TEST_F(TlsLayerTest, ServerFailingTheChecksReceivesNoRequestByte) {
  // Two attempts on the same client must both fail verification.
  auto cl = client(HttpClientSide::Agent, peers.file("ca.pem"));
  for (int i = 0; i < 2; ++i) {
    auto r = post(*cl, peers.url("impostor"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("tls: failed to verify certificate"));
  }
  const auto seen = peers.stats("impostor");
  EXPECT_GE(seen.value("connections", 0), 2);
  // The impostor saw at least two connections and zero request bytes.
  EXPECT_EQ(seen.value("bytes", -1), 0);

  // The counting works: the genuine server does see the request.
  const int before = peers.stats("good").value("bytes", 0);
  ASSERT_TRUE(post(*cl, peers.url("good")));
  EXPECT_GT(peers.stats("good").value("bytes", 0), before);
}

// RSA keys in PKCS#8 and PKCS#1 form both load and are presented. With no certificate, or with a
// key that does not match, the mTLS peer gives no 200. loadClientIdentity's own errors are then
// checked directly.
TEST_F(TlsLayerTest, ClientCertificates) {
  const std::string cert = peers.file("client.pem");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string presented;  // the name the server saw; empty: refused
  };
  const std::vector<Case> cases = {
      {"RSA key, PKCS#8", cert, peers.file("client.key"), peers.clientName()},
      {"RSA key, PKCS#1", cert, peers.file("client-rsa.key"), peers.clientName()},
      {"no certificate", "", "", ""},
      {"key of another certificate: built without one", cert, peers.file("stranger.key"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client(HttpClientSide::Agent, peers.file("ca.pem"), "", c.cert, c.key);
    auto r = post(*cl, peers.url("mtls", "localhost"));
    if (c.presented.empty()) {
      // An error or any status other than 200 counts as refused.
      EXPECT_FALSE(r && r->status == 200);
      continue;
    }
    auto loaded = loadClientIdentity(c.cert, c.key);
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(nlohmann::json::parse(r->body)["client"], c.presented);
  }

  auto mismatch = loadClientIdentity(cert, peers.file("stranger.key"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "tls: private key does not match public key");
  auto notPem = loadClientIdentity(peers.file("ca.der"), peers.file("client.key"));
  ASSERT_FALSE(notPem);
  EXPECT_EQ(notPem.error().text(), "tls: failed to find any PEM data in certificate input");
}

// refuseIdentity fails whenever an identity is passed. For both sides the send must then fail,
// even to a server that asks for no certificate, and the "loaded" log line must not appear. A
// normal collector client logs that line exactly once and passes mTLS.
TEST_F(TlsLayerTest, CertificatePairTheLayerCannotUseFailsHttpsAndIsNotReportedLoaded) {
  const std::string loadedLine = "Client certificate loaded for mTLS authentication";
  const net::TlsLayerMaker refuseIdentity =
      [](std::shared_ptr<const TrustedRoots> roots,
         std::shared_ptr<const ClientIdentity> id) -> Expected<std::shared_ptr<net::TlsLayer>> {
    if (id) return fail(Error::unavailable("tls: cannot attach the client certificate"));
    return net::newTlsLayer(std::move(roots), nullptr);
  };
  for (const auto side : {HttpClientSide::Agent, HttpClientSide::Collector}) {
    SCOPED_TRACE(side == HttpClientSide::Agent ? "agent" : "collector");
    testing::LogCapture log;
    HttpClientConfig c;
    c.side = side;
    c.baseUrl = "https://backend.invalid";
    c.caFile = peers.file("ca.pem");
    c.clientCert = peers.file("client.pem");
    c.clientKey = peers.file("client.key");
    auto cl = net::newBackendHttpClient(c, refuseIdentity);
    // A server that asks for no certificate would take the request sent without it.
    auto r = post(*cl, peers.url("good"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("tls: cannot attach the client certificate"));
    EXPECT_FALSE(log.contains(loadedLine));
  }
  testing::LogCapture log;
  auto cl = client(HttpClientSide::Collector, peers.file("ca.pem"), "", peers.file("client.pem"), peers.file("client.key"));
  EXPECT_EQ(log.count(loadedLine), 1);
  auto r = post(*cl, peers.url("mtls", "localhost"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(nlohmann::json::parse(r->body)["client"], peers.clientName());
}

// EC client keys work with OpenSSL and on Windows where CNG can attach them to a certificate;
// under Wine it cannot, and the error must say why.
TEST_F(TlsLayerTest, EcClientKey) {
  // The same EC certificate is loaded with its key in two forms.
  for (const char* key : {"client-ec.key", "client-ec-sec1.key"}) {
    SCOPED_TRACE(key);
    auto id = loadClientIdentity(peers.file("client-ec.pem"), peers.file(key));
#ifdef _WIN32
    // On Windows a load failure is accepted only with this message; success is tested as on other
    // platforms.
    if (!id) {
      EXPECT_THAT(id.error().text(), HasSubstr("EC client keys are not supported here"));
      continue;
    }
#endif
    ASSERT_TRUE(id) << id.error().text();
    auto cl = client(HttpClientSide::Agent, peers.file("ca.pem"), "", peers.file("client-ec.pem"), peers.file(key));
    auto r = post(*cl, peers.url("mtls", "localhost"));
    ASSERT_TRUE(r) << r.error().text();
    // The mTLS peer reports this certificate's name with the "-ec" suffix.
    EXPECT_EQ(nlohmann::json::parse(r->body)["client"], peers.clientName() + "-ec");
  }
}

// Polling the peer for real, up to 500 × 10 ms = 5 s, makes sure the request is past the handshake
// before the fake clock moves. The clock then goes 14 s (not enough) and 1 s more, reaching the 15
// s limit.
TEST_F(TlsLayerTest, ServerStallingAfterTheHandshakeMeetsTheOverallLimit) {
  testing::FakeClock clock;
  auto cl = client(HttpClientSide::Agent, peers.file("ca.pem"), "", "", "", &clock);
  const int before = peers.stats("stall").value("bytes", 0);
  auto result = std::async(std::launch::async, [&] { return post(*cl, peers.url("stall")); });
  // Wait (for real, bounded) until the request has reached the server.
  for (int i = 0; i < 500 && peers.stats("stall").value("bytes", 0) == before; ++i) {
    std::this_thread::sleep_for(10ms);  // real-time: the peer is another process
  }
  ASSERT_GT(peers.stats("stall").value("bytes", 0), before);
  clock.advance(14s);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);  // real-time: bounded test wait
  clock.advance(1s);
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isDeadlineExceeded()) << r.error().text();
}

}  // namespace
}  // namespace zarvo::platform
