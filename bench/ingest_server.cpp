// A local ingest endpoint for the pipeline benchmark: it answers the agent's configuration
// fetch with one enabled log source, accepts log batches and only counts their records.
// GET /count answers the running totals. Loopback only; prints its port and runs until killed.
// With --tls CERT KEY it speaks HTTPS and also counts TLS handshakes, so a run shows whether the
// client keeps its connections across batches.
//
// --outage-seconds N: log batches are answered 503 for N seconds from the first one, as a
// backend outage would be; their records are not counted. Accepted records that carry a "seq"
// number are also checked off one by one, and /count then adds how many distinct ones arrived
// and how many came again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::atomic<long long> gEvents{0};
std::atomic<long long> gBatches{0};
// Connections that carried log batches, and the TLS handshakes among them (full ones and
// resumed sessions); other connections (configuration fetches, WebSocket dials) are counted
// apart, and the harness's own GET /count not at all.
std::atomic<long long> gConnections{0};
std::atomic<long long> gHandshakes{0};
std::atomic<long long> gResumed{0};
std::atomic<long long> gOtherConnections{0};

// One accepted connection: plain TCP, or TLS over it when ssl is set.
struct Link {
  int fd = -1;
  SSL* ssl = nullptr;
};

// --- TLS -------------------------------------------------------------------------------------

SSL_CTX* gTls = nullptr;

bool tlsSetUp(const char* certFile, const char* keyFile) {
  gTls = SSL_CTX_new(TLS_server_method());
  if (!gTls || SSL_CTX_use_certificate_chain_file(gTls, certFile) != 1 ||
      SSL_CTX_use_PrivateKey_file(gTls, keyFile, SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return false;
  }
  SSL_CTX_set_min_proto_version(gTls, TLS1_2_VERSION);
  return true;
}

// Runs the server side of the handshake on a blocking socket.
bool tlsAccept(Link& link) {
  link.ssl = SSL_new(gTls);
  SSL_set_fd(link.ssl, link.fd);
  if (SSL_accept(link.ssl) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

void tlsCountHandshake(const Link& link) {
  if (SSL_session_reused(link.ssl)) ++gResumed;
  else ++gHandshakes;
}

void tlsClose(Link& link) {
  SSL_shutdown(link.ssl);
  SSL_free(link.ssl);
  link.ssl = nullptr;
}

// ---------------------------------------------------------------------------------------------

ssize_t linkRecv(Link& link, char* data, std::size_t size) {
  if (link.ssl) {
    std::size_t got = 0;
    return SSL_read_ex(link.ssl, data, size, &got) == 1 ? static_cast<ssize_t>(got) : -1;
  }
  return ::recv(link.fd, data, size, 0);
}

void linkClose(Link& link) {
  if (link.ssl) tlsClose(link);
  ::close(link.fd);
}

// Records in a JSON array: objects that open at depth one.
long long countRecords(std::string_view body) {
  long long n = 0;
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[': ++depth; break;
      case '{':
        if (depth == 1) ++n;
        ++depth;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return n;
}

// The outage option.
long long gOutageSeconds = 0;
std::once_flag gFirstBatch;
std::chrono::steady_clock::time_point gOutageEnd;
std::mutex gSeqMu;
std::vector<unsigned char> gSeen;  // by "seq" number: times accepted, capped at 2
long long gDistinct = 0, gDuplicates = 0;

bool inOutage() {
  if (gOutageSeconds <= 0) return false;
  const auto now = std::chrono::steady_clock::now();  // real-time: a bench server, the outage lasts real seconds
  std::call_once(gFirstBatch, [&] { gOutageEnd = now + std::chrono::seconds(gOutageSeconds); });
  return now < gOutageEnd;
}

void checkOffSeqs(std::string_view body) {
  std::lock_guard lock(gSeqMu);
  for (std::size_t at = 0; (at = body.find("\"seq\":", at)) != std::string_view::npos;) {
    at += 6;
    std::size_t n = 0;
    bool any = false;
    for (; at < body.size() && body[at] >= '0' && body[at] <= '9'; ++at, any = true) n = n * 10 + (body[at] - '0');
    if (!any) continue;
    if (n >= gSeen.size()) gSeen.resize(n + 1 + n / 2);
    if (gSeen[n] == 0) ++gDistinct;
    else ++gDuplicates;
    if (gSeen[n] < 2) ++gSeen[n];
  }
}

std::string seqCounts() {
  std::lock_guard lock(gSeqMu);
  return ",\"distinct\":" + std::to_string(gDistinct) + ",\"duplicates\":" + std::to_string(gDuplicates);
}

bool sendAll(Link& link, std::string_view s) {
  if (link.ssl) {
    std::size_t written = 0;
    return s.empty() || SSL_write_ex(link.ssl, s.data(), s.size(), &written) == 1;
  }
  while (!s.empty()) {
    const ssize_t n = ::send(link.fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void reply(Link& fd, std::string_view body, std::string_view status = "200 OK") {
  std::string r = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  sendAll(fd, r);
}

void serve(Link fd) {
  if (fd.ssl == nullptr && gTls != nullptr && !tlsAccept(fd)) {
    linkClose(fd);
    return;
  }
  enum class Counted { No, Other, Batches } counted = Counted::No;
  std::string buf;
  buf.reserve(4 << 20);
  std::string chunk(1 << 20, '\0');  // large reads: the server must never be the bottleneck
  for (;;) {
    std::size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = linkRecv(fd, chunk.data(), chunk.size());
      if (n <= 0) {
        linkClose(fd);
        return;
      }
      buf.append(chunk.data(), static_cast<std::size_t>(n));
    }
    const std::string_view head(buf.data(), headerEnd);
    std::size_t length = 0;
    for (std::size_t pos = 0; pos < head.size();) {
      const std::size_t eol = head.find("\r\n", pos);
      const std::string_view line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
        length = std::stoull(std::string(line.substr(15)));
      }
      if (eol == std::string::npos) break;
      pos = eol + 2;
    }
    const std::size_t total = headerEnd + 4 + length;
    while (buf.size() < total) {
      const ssize_t n = linkRecv(fd, chunk.data(), chunk.size());
      if (n <= 0) {
        linkClose(fd);
        return;
      }
      buf.append(chunk.data(), static_cast<std::size_t>(n));
    }
    const std::string_view body(buf.data() + headerEnd + 4, length);
    const bool batch = head.starts_with("POST") && head.find("/logs") != std::string_view::npos;
    if (batch && counted != Counted::Batches) {
      if (counted == Counted::Other) --gOtherConnections;
      counted = Counted::Batches;
      ++gConnections;
      if (fd.ssl) tlsCountHandshake(fd);
    } else if (counted == Counted::No && head.find(" /count") == std::string_view::npos) {
      counted = Counted::Other;
      ++gOtherConnections;
    }
    if (head.starts_with("GET") && head.find("/agent/config") != std::string_view::npos) {
      reply(fd, R"({"missions":[{"name":"bench","config":{"log_sources":{"eventlog":{"enabled":true}}}}]})");
    } else if (head.starts_with("GET") && head.find(" /count") != std::string_view::npos) {
      reply(fd, "{\"events\":" + std::to_string(gEvents.load()) + ",\"batches\":" + std::to_string(gBatches.load()) +
                    ",\"connections\":" + std::to_string(gConnections.load()) +
                    ",\"tls_handshakes\":" + std::to_string(gHandshakes.load()) +
                    ",\"tls_resumed\":" + std::to_string(gResumed.load()) +
                    ",\"other_connections\":" + std::to_string(gOtherConnections.load()) +
                    (gOutageSeconds > 0 ? seqCounts() : std::string()) + "}");
    } else if (batch && inOutage()) {
      reply(fd, "{}", "503 Service Unavailable");
    } else if (batch) {
      if (gOutageSeconds > 0) checkOffSeqs(body);
      gEvents += countRecords(body);
      ++gBatches;
      reply(fd, "{}");
    } else {
      reply(fd, "{}");
    }
    buf.erase(0, total);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tls" && i + 2 < argc) {
      if (!tlsSetUp(argv[i + 1], argv[i + 2])) return 1;
      i += 2;
    } else if (arg == "--outage-seconds" && i + 1 < argc) {
      gOutageSeconds = std::atoll(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: ingest_server [--tls CERT KEY] [--outage-seconds N]\n");
      return 2;
    }
  }
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0) {
    std::perror("ingest_server");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rcv = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    // The handshake runs on the connection's own thread, so a slow client holds up no other.
    std::thread(serve, Link{fd}).detach();
  }
}
