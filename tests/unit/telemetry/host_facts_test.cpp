/*
 * Tests HostFacts, which draws the host's MAC, IP, OS identity, hostname and agent version from a
 * fake host probe, a fake command runner and an os-release file in a temporary directory. The
 * fixture builds a fresh HostFacts from those three sources on each call, so a test can change the
 * fakes between calls. firstMAC and firstIP query the interface list each time. getCachedSysInfo
 * collects once and keeps that result even after the probe changes.
 */
#include "telemetry/host_facts.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_host.h"
#include "fakes/test_support.h"
#include "platform/build_info.h"

namespace zarvo::telemetry {
namespace {

using platform::InterfaceAddress;
using platform::NetworkInterface;
using testing::FakeExec;
using testing::FakeHostProbe;
using testing::ScopedEnv;
using testing::TempDir;

// v4 gives a four-byte address and v6 whatever bytes it is handed; mapped builds the 16-byte
// ::ffff:a.b.c.d form, which firstIP must accept as IPv4.
InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {{a, b, c, d}}; }
InterfaceAddress v6(std::vector<std::uint8_t> bytes) { return {std::move(bytes)}; }
InterfaceAddress mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}};
}
// An fe80:: link-local IPv6 address, which is never taken as the IP.
const std::vector<std::uint8_t> kLinkLocal6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 1};

NetworkInterface iface(std::string name, bool up, bool loopback, std::vector<std::uint8_t> hw,
                       std::vector<InterfaceAddress> addrs) {
  NetworkInterface n;
  n.name = std::move(name);
  n.up = up;
  n.loopback = loopback;
  n.hardwareAddress = std::move(hw);
  n.addresses = std::move(addrs);
  return n;
}

class HostFactsTest : public ::testing::Test {
 protected:
  HostFacts facts() {
    HostFactSources s;
    s.host = &host;
    s.execCmd = exec.fn();
    s.swVersPath = "/usr/bin/sw_vers";  // the fallback order itself; the build's defaults are tested per OS
    s.osReleasePath = dir.file("os-release");
    return HostFacts(s);
  }
  FakeHostProbe host;
  FakeExec exec;
  TempDir dir;
};

TEST_F(HostFactsTest, MacAndIpFollowInterfaceOrderAndFlags) {
  host.list = std::vector<NetworkInterface>{
      iface("lo", true, true, {0x02, 0, 0, 0, 0, 1}, {v4(127, 0, 0, 1)}),
      iface("eth0", false, false, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {v4(192, 168, 1, 10)}),
      iface("wlan0", true, false, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
            {v6(kLinkLocal6), v4(127, 0, 0, 9), {}, v4(10, 0, 0, 7), v4(10, 0, 0, 8)}),
  };
  auto f = facts();
  EXPECT_EQ(f.firstMAC(), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(f.firstIP(), "10.0.0.7");
}

TEST_F(HostFactsTest, IpSkipsInterfacesWithoutUsableIPv4AndTakesMappedAddresses) {
  NetworkInterface unreadable = iface("tun0", true, false, {}, {v4(172, 16, 0, 1)});
  // An interface whose addresses could not be read has no list at all, unlike an empty one, and
  // must be skipped rather than end the search.
  unreadable.addresses.reset();
  host.list = std::vector<NetworkInterface>{
      unreadable,
      iface("v6only", true, false, {}, {v6(kLinkLocal6)}),
      iface("mapped", true, false, {}, {mapped(10, 1, 2, 3)}),
  };
  auto f = facts();
  EXPECT_EQ(f.firstIP(), "10.1.2.3");
  // No interface here has a hardware address, so the MAC is empty.
  EXPECT_EQ(f.firstMAC(), "");

  // The same f is reused: a failing listing now yields empty strings, showing both methods query
  // the probe on every call instead of caching.
  host.list = fail(Error::unavailable("getifaddrs: no"));
  EXPECT_EQ(f.firstIP(), "");
  EXPECT_EQ(f.firstMAC(), "");
}

TEST_F(HostFactsTest, DetectOsPrefersSwVersThenOsReleaseThenTheBuildsWord) {
  struct Case {
    const char* name;
    const char* swVersName;  // nullptr: the program is missing
    const char* osRelease;   // nullptr: no file
    OsIdentity want;
  };
  const std::string buildWord(platform::buildOs());
  // sw_vers wins when its product name is non-blank after trimming. Blank output falls through to
  // os-release, where quotes are stripped, PRETTY_NAME is ignored and a later NAME replaces an
  // earlier one. A VERSION_ID without a NAME is dropped, and the build's OS word becomes the name.
  const Case cases[] = {
      {"macOS", "  macOS\n", "NAME=\"Ubuntu\"\n", {"macOS", "14.4.1"}},
      {"blank sw_vers output", " \n", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", {"Ubuntu", "22.04"}},
      {"quoted os-release", nullptr, "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n",
       {"Ubuntu", "22.04"}},
      {"later line wins, no version", nullptr, "NAME=Debian\nNAME=\"Alpine Linux\"", {"Alpine Linux", ""}},
      {"version without name", nullptr, "PRETTY_NAME=\"X\"\nVERSION_ID=\"1\"\n", {buildWord, ""}},
      {"nothing at all", nullptr, nullptr, {buildWord, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no scripted answers and no os-release file, so nothing carries over
    // from the previous case.
    exec.clear();
    if (c.swVersName != nullptr) {
      exec.answer("/usr/bin/sw_vers -productName", c.swVersName);
      exec.answer("/usr/bin/sw_vers -productVersion", "14.4.1\n");
    }
    std::filesystem::remove(dir.file("os-release"));
    if (c.osRelease != nullptr) testing::writeAll(dir.file("os-release"), c.osRelease);
    const auto got = facts().detectOS();
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.version, c.want.version);
  }
}

TEST_F(HostFactsTest, SystemInfoCarriesTheAgentVersionAndSurvivesFailingProbes) {
  {
    ScopedEnv unset("ZARVO_AGENT_VERSION", std::nullopt);
    // An unset variable and an empty one both fall back to the built-in version string.
    EXPECT_EQ(facts().collectSystemInfo().AgentVersion, "v0.4.1");
  }
  {
    ScopedEnv empty("ZARVO_AGENT_VERSION", "");
    EXPECT_EQ(facts().collectSystemInfo().AgentVersion, "v0.4.1");
  }
  ScopedEnv set("ZARVO_AGENT_VERSION", "v9-custom");
  // With the hostname and interface probes failing, collection still returns: those fields stay
  // empty and OSName falls back to the build word, since there is no sw_vers answer and no
  // os-release file.
  host.name = fail(Error::unavailable("gethostname: no"));
  host.list = fail(Error::unavailable("getifaddrs: no"));
  const SysInfo info = facts().collectSystemInfo();
  EXPECT_EQ(info.AgentVersion, "v9-custom");
  EXPECT_EQ(info.Hostname, "");
  EXPECT_EQ(info.MAC, "");
  EXPECT_EQ(info.IP, "");
  EXPECT_EQ(info.OSName, std::string(platform::buildOs()));
}

TEST_F(HostFactsTest, CachedSysInfoIsCollectedOnceForConcurrentCallers) {
  auto f = facts();
  std::vector<const SysInfo*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads race on the first call, and all of them must receive the same object.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &f.getCachedSysInfo(); });
  for (auto& t : threads) t.join();
  host.name = std::string("renamed");
  // The cache was filled before the rename, so it still holds the fake's default hostname, and the
  // probe was asked for the name only once in all.
  EXPECT_EQ(f.getCachedSysInfo().Hostname, "fake-host");
  for (const auto* s : seen) EXPECT_EQ(s, &f.getCachedSysInfo());
  EXPECT_EQ(host.hostNameCalls, 1);
  // collectSystemInfo bypasses the cache and sees the new name.
  EXPECT_EQ(f.collectSystemInfo().Hostname, "renamed");
}

}  // namespace
}  // namespace zarvo::telemetry
