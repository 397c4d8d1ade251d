// A local ingest endpoint for the pipeline benchmark: it answers the agent's configuration
// fetch with one enabled log source, accepts log batches and only counts their records.
// GET /count answers the running totals. Loopback only; prints its port and runs until killed.
// With --tls CERT KEY it speaks HTTPS and also counts TLS handshakes, so a run shows whether the
// client keeps its connections across batches.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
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

void reply(Link& fd, std::string_view body) {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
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
                    ",\"other_connections\":" + std::to_string(gOtherConnections.load()) + "}");
    } else if (batch) {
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
  if (argc == 4 && std::string_view(argv[1]) == "--tls") {
    if (!tlsSetUp(argv[2], argv[3])) return 1;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: ingest_server [--tls CERT KEY]\n");
    return 2;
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
