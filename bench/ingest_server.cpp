// A local ingest endpoint for the pipeline benchmark: it answers the agent's configuration
// fetch with one enabled log source, accepts log batches and only counts their records.
// GET /count answers the running total. Loopback only; prints its port and runs until killed.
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

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void reply(int fd, std::string_view body, std::string_view status = "200 OK") {
  std::string r = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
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
      reply(fd, "{\"events\":" + std::to_string(gEvents.load()) + ",\"batches\":" + std::to_string(gBatches.load()) +
                    (gOutageSeconds > 0 ? seqCounts() : std::string()) + "}");
    } else if (head.starts_with("POST") && head.find("/logs") != std::string_view::npos && inOutage()) {
      reply(fd, "{}", "503 Service Unavailable");
    } else if (head.starts_with("POST") && head.find("/logs") != std::string_view::npos) {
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
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--outage-seconds") gOutageSeconds = std::atoll(argv[++i]);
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
    std::thread(serve, fd).detach();
  }
}
