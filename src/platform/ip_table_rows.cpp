// Reading the IP Helper tables: the sizing and fetch with room for growth, and the row layouts.
#include <fmt/printf.h>

#include "platform/ip_tables.h"

namespace zarvo::platform {
namespace {

// The result code for a buffer that is too small: the sizing call must answer it, and a fetch that
// answers it is tried again.
constexpr std::uint32_t kInsufficientBuffer = 122;
// Attempts at a table that keeps growing between its sizing and its fetch.
constexpr int kTableFetchAttempts = 4;

// Reads a little-endian 32-bit value, so the bytes 01 02 00 00 give 0x0201, which is 513.
std::uint32_t u32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The low 16 bits hold the port as it sits in memory in network order: first byte high.
std::uint16_t portOf(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::string ipv4Text(const std::uint8_t* p) { return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]); }

// Where each field sits in one row of a table kind; kNone marks the remote and state fields that
// UDP rows lack.
struct Layout {
  std::size_t rowBytes;
  std::size_t local, localPort, remote, remotePort, state, pid;  // byte offsets; npos: none
  bool v6;
};
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The offsets follow the layouts listed with IpTableKind. For example, the TCP IPv6 local port is
// at byte 20, after the 16-byte address and the 4-byte scope. A value outside the enum reads as
// IPv4 TCP.
Layout layoutOf(IpTableKind kind) {
  switch (kind) {
    case IpTableKind::Tcp: return {24, 4, 8, 12, 16, 0, 20, false};
    case IpTableKind::Udp: return {12, 0, 4, kNone, kNone, kNone, 8, false};
    case IpTableKind::Tcp6: return {56, 0, 20, 24, 44, 48, 52, true};
    case IpTableKind::Udp6: return {28, 0, 20, kNone, kNone, kNone, 24, true};
  }
  return {24, 4, 8, 12, 16, 0, 20, false};
}

}  // namespace

std::string ipv6Text(const std::uint8_t* b) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    return "::ffff:" + ipv4Text(b + 12);
  }
  // The first longest run of two or more zero groups becomes "::".
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  // For example, the groups 2001 db8 0 0 0 0 0 1 give bestAt 2 and bestLen 5, so the loop writes
  // "2001:db8", then "::", then jumps to group 7. No colon is added after "::", which gives
  // "2001:db8::1".
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::vector<IpTableRow> parseIpTable(IpTableKind kind, const std::uint8_t* data, std::size_t size) {
  std::vector<IpTableRow> rows;
  if (size < 4) return rows;
  const Layout l = layoutOf(kind);
  const std::uint32_t count = u32(data);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 4 + i * l.rowBytes;
    // The buffer's end stops the loop even when the count claims more rows.
    if (at + l.rowBytes > size) break;
    const std::uint8_t* row = data + at;
    IpTableRow r;
    auto address = [&](std::size_t off) { return l.v6 ? ipv6Text(row + off) : ipv4Text(row + off); };
    r.localAddress = address(l.local);
    r.localPort = portOf(row + l.localPort);
    if (l.remote != kNone) {
      r.remoteAddress = address(l.remote);
      r.remotePort = portOf(row + l.remotePort);
    }
    if (l.state != kNone) r.state = u32(row + l.state);
    r.pid = u32(row + l.pid);
    rows.push_back(std::move(r));
  }
  return rows;
}

Expected<std::vector<std::uint8_t>> readIpTable(IpTables& tables, IpTableKind kind) {
  const char* api = isTcp(kind) ? "GetExtendedTcpTable" : "GetExtendedUdpTable";
  IpTableCall call = tables.size(kind);
  // Any other answer to the sizing call, success included, is an error.
  if (call.status != kInsufficientBuffer) return fail(Error::unavailable(fmt::sprintf("%s sizing failed: %d", api, call.status)));
  std::vector<std::uint8_t> buffer;
  for (int attempt = 0; attempt < kTableFetchAttempts; ++attempt) {
    // On later attempts, sizeBytes is the size the previous fetch asked for.
    if (call.sizeBytes < 4) return std::vector<std::uint8_t>{};
    // Room for growth: a size of 4000 gets 4000 + 1000 + 1024 = 6024 zeroed bytes. The whole
    // buffer is returned, and the row count limits parsing.
    buffer.assign(std::size_t{call.sizeBytes} + call.sizeBytes / 4 + 1024, 0);
    call = tables.fetch(kind, buffer);
    if (call.status == 0) return buffer;
    // Any other failure ends the attempts, and its code is the one reported.
    if (call.status != kInsufficientBuffer) break;
  }
  return fail(Error::unavailable(fmt::sprintf("%s failed: %d", api, call.status)));
}

}  // namespace zarvo::platform
