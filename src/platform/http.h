// The HTTP client every backend call goes through, and the two shared clients built from the
// start-time settings (the agent HTTP client of the core, the collector HTTP client of the
// collector side).
//
// One exchange: the request is written whole, the response body is read as it arrives (sized,
// chunked, or delimited by the end of the connection), into the response or into the caller's
// sink, and never past the request's limit. An overall limit (15 s for the backend clients)
// covers connecting, the TLS handshake, sending, the response headers and the body. Proxies are
// never used: neither the system's nor the http_proxy/https_proxy/no_proxy variables.
// Connections are kept for reuse: an idle keep-alive connection serves the next request to the
// same scheme, host and port; one that the server has closed meanwhile is dropped before any
// byte is written, and a request that fails on a reused connection before any byte was
// written is tried once more on a fresh connection. Nothing is retried once bytes were sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace zarvo::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Largest response body a request without a limit of its own keeps: nothing the backend
// answers comes near it, and a hostile peer cannot make the agent hold more.
inline constexpr std::uint64_t kDefaultMaxResponseBodyBytes = 16 * 1024 * 1024;

// Takes the response body piece by piece as it arrives, with the response's status; an error
// ends the request with it.
using HttpBodySink = std::function<Expected<void>(int status, std::string_view piece)>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http:// or https:// URL (scheme in any case)
  std::vector<HttpHeader> headers;
  std::string body;  // sent with Content-Length for every method but GET and HEAD with no body
  // The response body's limit in bytes (0: kDefaultMaxResponseBodyBytes). A longer body fails
  // the request ("response body larger than %d bytes"), before any of it is read when its
  // Content-Length says so; with truncateBody the first maxBodyBytes are the body instead, and
  // the connection is closed without reading the rest.
  std::uint64_t maxBodyBytes = 0;
  bool truncateBody = false;
  // When set, the body goes here as it arrives and HttpResponse::body stays empty.
  HttpBodySink bodySink = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // as received, in order
  std::string body;

  // The first value of the header (name compared case-insensitively); empty when absent.
  std::string header(std::string_view name) const;
};

// Thread-safety: any thread; concurrent requests are allowed and each gets its own connection.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends req and reads the whole response. Blocks until then, until the client's overall limit
  // passes (DeadlineExceeded), or until ctx ends (Cancelled). Other errors: InvalidArgument for a
  // request that cannot be built (bad URL, unsupported scheme, a header with a line break),
  // Unavailable for connection, TLS and protocol failures. The error text begins with the method
  // and the URL, like `Post "https://host/api/v1/ingest/enroll": ...`. Any status is a response.
  virtual Expected<HttpResponse> send(const Context& ctx, const HttpRequest& req) = 0;
};

// An absolute http(s) URL taken apart.
struct HttpUrl {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // without brackets for IPv6 literals
  std::uint16_t port = 0;  // the scheme's default when not given
  std::string target;  // path and query, "/" when empty; never the fragment
  bool explicitPort = false;
};

// Parses an absolute URL. Fails with InvalidArgument ("parse \"<url>\": <reason>") for control
// characters, a missing scheme, a bad port, or a scheme other than http and https
// ("unsupported protocol scheme \"<scheme>\"") and a missing host ("no Host in request URL").
Expected<HttpUrl> parseHttpUrl(std::string_view url);

// The backend base URL with every trailing "/" removed, to which request paths are appended.
std::string backendBase(std::string_view apiUrl);

// Which start-up rules a backend client follows (trusted roots and log lines differ).
enum class HttpClientSide { Agent, Collector };

struct HttpClientConfig {
  HttpClientSide side = HttpClientSide::Agent;
  // The backend base URL: the TLS settings below apply only when it begins with "https://"
  // (any case). Otherwise HTTPS requests use the platform's roots and no client certificate.
  std::string baseUrl;
  std::string caFile;      // ZARVO_CA_FILE
  std::string caDir;       // ZARVO_CA_DIR (collector side only)
  std::string clientCert;  // ZARVO_CLIENT_CERT
  std::string clientKey;   // ZARVO_CLIENT_KEY
  Clock* clock = nullptr;  // for the overall limit; the real clock when null
  Duration timeout = std::chrono::seconds(15);
};

// Builds a backend client. Never fails: each problem with the CA file, the CA folder or the
// client certificate is logged once, with the side's own texts, and the client is built
// without the failed piece; a certificate pair that loads but that the TLS layer cannot use
// makes the client's https requests fail with the reason instead. TLS 1.2 is the minimum; the server certificate and its host name
// (or IP address) are always verified.
std::shared_ptr<HttpClient> newHTTPClient(const HttpClientConfig& config);

class TrustedRoots;

// A client for hosts other than the backend's (an update mirror): https checked against roots
// (the platform's when null), never a client certificate, which belongs to the backend alone.
// The same overall limit and body rules as the backend clients; logs nothing.
std::shared_ptr<HttpClient> newOtherHostHttpClient(Clock& clock, Duration timeout,
                                                   std::shared_ptr<const TrustedRoots> roots);

}  // namespace zarvo::platform
