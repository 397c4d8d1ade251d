// A local ingest endpoint for the pipeline benchmark: it answers the agent's configuration
// fetch with one enabled log source, accepts log batches and only counts their records.
// GET /count answers the running total. Loopback only; prints its port and runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::atomic<long long> gEvents{0};
std::atomic<long long> gBatches{0};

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

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void reply(int fd, std::string_view body) {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  sendAll(fd, r);
}

void serve(int fd) {
  std::string buf;
  buf.reserve(4 << 20);
  std::string chunk(1 << 20, '\0');  // large reads: the server must never be the bottleneck
  for (;;) {
    std::size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        ::close(fd);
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
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk.data(), static_cast<std::size_t>(n));
    }
    const std::string_view body(buf.data() + headerEnd + 4, length);
    if (head.starts_with("GET") && head.find("/agent/config") != std::string_view::npos) {
      reply(fd, R"({"missions":[{"name":"bench","config":{"log_sources":{"eventlog":{"enabled":true}}}}]})");
    } else if (head.starts_with("GET") && head.find(" /count") != std::string_view::npos) {
      reply(fd, "{\"events\":" + std::to_string(gEvents.load()) + ",\"batches\":" + std::to_string(gBatches.load()) + "}");
    } else if (head.starts_with("POST") && head.find("/logs") != std::string_view::npos) {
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

int main() {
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
    std::thread(serve, fd).detach();
  }
}
