// The IP Helper tables as bytes: the four row layouts, rows cut at the reported size or the row
// count, ports in network order, and IPv6 addresses as text.
#include "platform/ip_tables.h"

#include <gtest/gtest.h>

#include "fakes/fake_windows.h"

namespace zarvo::platform {
namespace {

// Each case builds a two-row table of one kind from the row spec and checks that the first parsed
// row matches want. An empty address in the spec comes back as "::" for Tcp6. For Udp and Udp6 the
// remote address stays empty and the remote port 0.
TEST(IpTableRows, EachLayoutGivesAddressesPortsStateAndProcess) {
  // Specs give IPv6 addresses as 32 hex digits, two per byte; the want column shows these two as
  // "::1" and "fe80::1".
  const std::string loop6 = "00000000000000000000000000000001";
  const std::string link6 = "fe800000000000000000000000000001";
  struct Case {
    IpTableKind kind;
    testing::TableRowSpec row;
    IpTableRow want;
  } cases[] = {
      {IpTableKind::Tcp, {5, "192.168.1.5", 52001, "17.1.2.3", 443, 42}, {5, "192.168.1.5", 52001, "17.1.2.3", 443, 42}},
      {IpTableKind::Udp, {0, "0.0.0.0", 53, "", 0, 7}, {0, "0.0.0.0", 53, "", 0, 7}},
      {IpTableKind::Tcp6, {2, "", 3389, "", 0, 900}, {2, "::", 3389, "::", 0, 900}},
      {IpTableKind::Tcp6, {5, loop6, 50000, link6, 80, 4}, {5, "::1", 50000, "fe80::1", 80, 4}},
      {IpTableKind::Udp6, {0, link6, 5353, "", 0, 77}, {0, "fe80::1", 5353, "", 0, 77}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.localAddress + ":" + std::to_string(c.want.localPort));
    // Two identical rows let the one-byte-short buffer below drop exactly the second row.
    const auto bytes = testing::ipTableBytes(c.kind, {c.row, c.row});
    const auto rows = parseIpTable(c.kind, bytes.data(), bytes.size());
    ASSERT_EQ(rows.size(), 2u);
    const IpTableRow& r = rows[0];
    EXPECT_EQ(r.state, c.want.state);
    EXPECT_EQ(r.localAddress, c.want.localAddress);
    EXPECT_EQ(r.localPort, c.want.localPort);
    EXPECT_EQ(r.remoteAddress, c.want.remoteAddress);
    EXPECT_EQ(r.remotePort, c.want.remotePort);
    EXPECT_EQ(r.pid, c.want.pid);
    // Only whole rows are parsed: with one byte missing, the second row is incomplete and dropped,
    // leaving 1.
    EXPECT_EQ(parseIpTable(c.kind, bytes.data(), bytes.size() - 1).size(), 1u) << "the last row runs past the size";
  }
}

TEST(IpTableRows, PortsInNetworkOrderAndCountsThatLie) {
  // In each triple the first value is the state and the second the local port, as the checks on
  // rows[0].localPort and rows[1].state show; the address comes out as 127.0.0.1.
  auto tcp = testing::tcpTableBytes({{2, 80, 1}, {11, 443, 2}});
  // Bytes 0x00 0x50 at the port's place are port 80.
  EXPECT_EQ(tcp[4 + 8], 0x00);
  EXPECT_EQ(tcp[4 + 9], 0x50);
  auto rows = parseIpTable(IpTableKind::Tcp, tcp.data(), tcp.size());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].localPort, 80);
  EXPECT_EQ(rows[0].localAddress, "127.0.0.1");
  EXPECT_EQ(rows[1].state, 11u);
  // The parser takes the smaller of the stated count and the whole rows the buffer holds:
  // min(1000, 2) = 2.
  testing::putU32(tcp, 0, 1000);  // a count beyond the buffer
  EXPECT_EQ(parseIpTable(IpTableKind::Tcp, tcp.data(), tcp.size()).size(), 2u);
  testing::putU32(tcp, 0, 1);  // a count below it
  // Here the count is the smaller one: min(1, 2) = 1, although two rows fit.
  EXPECT_EQ(parseIpTable(IpTableKind::Tcp, tcp.data(), tcp.size()).size(), 1u);
  // Three bytes cannot hold even the 4-byte count, so no rows.
  EXPECT_TRUE(parseIpTable(IpTableKind::Tcp, tcp.data(), 3).empty());
  auto udp = testing::udpTableBytes({{53, 7}});
  ASSERT_EQ(parseIpTable(IpTableKind::Udp, udp.data(), udp.size()).size(), 1u);
  EXPECT_EQ(parseIpTable(IpTableKind::Udp, udp.data(), udp.size())[0].pid, 7u);
}

// The longest run of zero groups becomes "::", the first run wins a tie, and a lone zero group is
// written as 0. The ::ffff: prefix ends in a dotted IPv4 quad.
TEST(IpTableRows, Ipv6AddressText) {
  auto text = [](const char* hex) {
    std::uint8_t b[16];
    // The lambda turns 32 hex digits into 16 bytes, two digits per byte, with std::stoi in base
    // 16.
    for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return ipv6Text(b);
  };
  EXPECT_EQ(text("00000000000000000000000000000000"), "::");
  EXPECT_EQ(text("00000000000000000000000000000001"), "::1");
  EXPECT_EQ(text("20010db8000000000000000000000001"), "2001:db8::1");
  // The groups are 2001 db8 0 1 0 0 0 1. The one-group zero run at the third group loses to the
  // three-group run at the fifth to seventh.
  EXPECT_EQ(text("20010db8000000010000000000000001"), "2001:db8:0:1::1");  // the longer run
  // The groups are 2001 db8 0 0 1 0 0 1: two runs of two zeros, and only the first is compressed.
  EXPECT_EQ(text("20010db8000000000001000000000001"), "2001:db8::1:0:0:1");  // the first of two
  EXPECT_EQ(text("20010db8000100010001000100010001"), "2001:db8:1:1:1:1:1:1");
  EXPECT_EQ(text("20010db8000000010001000100010001"), "2001:db8:0:1:1:1:1:1");  // one zero group stays
  EXPECT_EQ(text("00000000000000000000ffffc0a80105"), "::ffff:192.168.1.5");
  EXPECT_EQ(text("fe800000000000000000000000000000"), "fe80::");
}

}  // namespace
}  // namespace zarvo::platform
