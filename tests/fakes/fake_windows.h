// In-memory stand-ins for the Windows seams (event log, registry, service manager, WMI, IP
// Helper tables), and builders of the raw bytes those APIs return, for the collectors' tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/eventlog.h"
#include "platform/ip_tables.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/wmi.h"

namespace zarvo::testing {

// The fields of one fabricated EVENTLOGRECORD.
struct EventLogRecordSpec {
  std::uint32_t recordNumber = 1;
  std::uint32_t timeGenerated = 1714979289;  // 2024-05-06T07:08:09Z
  std::uint32_t eventId = 4624;              // all 32 bits: the high half carries qualifiers
  std::uint16_t eventType = 8;
  std::uint16_t category = 12544;
  std::u16string source = u"Microsoft-Windows-Security-Auditing";
  std::vector<std::u16string> strings = {u"An account was logged on."};
};

// Little-endian EVENTLOGRECORD bytes: the fixed part, SourceName, a computer name, the
// insertion strings (StringOffset points at the first), padding to 4 bytes, the trailing length.
std::vector<std::uint8_t> eventLogRecordBytes(const EventLogRecordSpec& spec);
void putU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v);

// A rendered event of a channel of the Event Log API, in the form EvtRender gives.
struct ChannelEventSpec {
  std::uint64_t recordId = 1;
  std::string provider = "Microsoft-Windows-Sysmon";
  std::string channel = "Microsoft-Windows-Sysmon/Operational";
  std::uint32_t eventId = 1;
  int level = 4;
  std::string keywords = "0x8000000000000000";
  std::string time = "2024-05-06T07:08:09.1234567Z";
  std::vector<std::pair<std::string, std::string>> data = {{"Image", "C:\\Windows\\System32\\cmd.exe"}};
  std::string message;  // a RenderingInfo/Message when not empty
};
std::string channelEventXml(const ChannelEventSpec& spec);

// Classic logs, each with its records shared by every handle opened on it, and channels of the
// Event Log API, each with its rendered events.
// Thread-safety: any thread.
class FakeEventLogApi final : public platform::EventLogApi {
 public:
  struct Channel {
    std::vector<std::vector<std::uint8_t>> records;  // in record-number order
    std::uint32_t oldest = 1;                        // the first record's number
    std::optional<std::uint64_t> created;            // the creation stamp
    bool seekFails = false;                          // seek reads fail without a size
    std::optional<Error> openError;
    std::optional<Error> countError;
  };
  struct ApiChannel {
    std::vector<std::string> events;  // rendered, in record-id order
    std::uint64_t oldest = 1;         // the first event's record id
    std::optional<std::uint64_t> created;
    bool seekFails = false;
    std::optional<Error> openError;
  };

  Expected<std::unique_ptr<platform::EventLogChannel>> open(const std::string& channel) override;
  Expected<std::unique_ptr<platform::EventChannel>> openChannel(const std::string& channel) override;

  // Appends records numbered on from the channel's last one; returns the last number.
  std::uint32_t add(const std::string& channel, int n, EventLogRecordSpec spec = {});
  // Appends events numbered on from the channel's last one; returns the last record id.
  std::uint64_t addEvents(const std::string& channel, int n, ChannelEventSpec spec = {});
  void with(const std::function<void(std::map<std::string, Channel>&)>& fn) {
    std::lock_guard lock(mu_);
    fn(channels_);
  }
  void withApi(const std::function<void(std::map<std::string, ApiChannel>&)>& fn) {
    std::lock_guard lock(mu_);
    fn(apiChannels_);
  }
  // Calls to read, as (channel, seek?, record number); seeks of API channels as (channel, true,
  // record id) and their reads as (channel, false, 0).
  std::vector<std::tuple<std::string, bool, std::uint64_t>> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int opens() const {
    std::lock_guard lock(mu_);
    return opens_;
  }

 private:
  friend class FakeEventLogChannel;
  friend class FakeEventChannel;
  mutable std::mutex mu_;
  std::map<std::string, Channel> channels_;
  std::map<std::string, ApiChannel> apiChannels_;
  std::vector<std::tuple<std::string, bool, std::uint64_t>> reads_;
  int opens_ = 0;
};

// Keys by hive and path (paths compared case-insensitively, as the registry does).
// Thread-safety: any thread; set up before use.
class FakeRegistry final : public platform::Registry {
 public:
  struct Key {
    std::vector<std::string> subKeys;  // in listing order
    std::map<std::string, std::string> texts;
    std::vector<std::string> otherTypes;  // values of a non-text type
    bool opens = true;
    bool lists = true;
  };
  Expected<std::unique_ptr<platform::RegistryKey>> open(platform::RegistryHive hive, const std::string& path,
                                                        unsigned access, platform::RegistryView view) override;
  Expected<std::vector<std::string>> userHives() override {
    std::lock_guard lock(mu_);
    return loadedUserHives;
  }
  // What userHives() answers: the loaded hives' SIDs (set up before use).
  std::vector<std::string> loadedUserHives;
  // The key hive\path; a parent's subkey list is extended when a new child is made.
  Key& key(platform::RegistryHive hive, const std::string& path);
  // An Uninstall entry under one of the three locations.
  void addUninstall(platform::RegistryHive hive, const std::string& location, const std::string& name,
                    std::map<std::string, std::string> values);

  std::vector<std::pair<std::string, unsigned>> openedForTest() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Key> keys_;
  std::vector<std::pair<std::string, unsigned>> opened_;
};

// Thread-safety: any thread; set up before use.
class FakeServiceManagerConnector final : public platform::ServiceManagerConnector {
 public:
  struct Service {
    std::string name;
    Expected<std::uint32_t> state = 4u;
    Expected<platform::CatalogServiceConfig> config = platform::CatalogServiceConfig{};
    bool opens = true;
  };
  Expected<std::unique_ptr<platform::ServiceCatalog>> connect() override;

  std::vector<Service> services;
  std::optional<Error> connectError;
  std::optional<Error> listError;
};

// Answers queries by their exact text. A query not set up fails.
// Thread-safety: any thread; set up before use.
class FakeWmi final : public platform::Wmi {
 public:
  Expected<std::vector<platform::WmiRow>> query(const Context& ctx, const std::string& wql,
                                                const std::vector<std::string>& properties) override;
  std::map<std::string, Expected<std::vector<platform::WmiRow>>> answers;
  // Queries that never answer, as a wedged provider's: they end only with their context.
  std::vector<std::string> hangs;
  // Waits (for real, bounded) until n queries in all have begun to hang.
  bool waitForHanging(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> asked_;
  int hangsBegun_ = 0;
};

// Scripted tables: each size() and fetch() call answers from the table as it stands. Before
// each of the first `growBeforeFetches` fetches the TCP table gains `growRows` TIME_WAIT rows,
// as a busy host's does between the sizing call and the fetch.
// Thread-safety: any thread; set up before use.
class FakeIpTables final : public platform::IpTables {
 public:
  platform::IpTableCall size(platform::IpTableKind kind) override;
  platform::IpTableCall fetch(platform::IpTableKind kind, std::vector<std::uint8_t>& buffer) override;

  std::vector<std::uint8_t> tcp;  // raw tables, row count first
  std::vector<std::uint8_t> udp;
  std::vector<std::uint8_t> tcp6;  // empty: the sizing call reports 0 bytes
  std::vector<std::uint8_t> udp6;
  std::optional<std::uint32_t> sizingStatus;  // instead of 122
  int growBeforeFetches = 0;
  int growRows = 1;
  int fetches = 0;

 private:
  std::mutex mu_;
};

// Raw table bytes: (state, port, pid) rows for TCP, (port, pid) for UDP; the port stored in
// network order in the low 16 bits, as Windows does.
std::vector<std::uint8_t> tcpTableBytes(const std::vector<std::tuple<std::uint32_t, std::uint16_t, std::uint32_t>>& rows);
std::vector<std::uint8_t> udpTableBytes(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& rows);

// One row of any table with its addresses: IPv4 as "a.b.c.d", IPv6 as 16 bytes in hex
// (32 digits). Empty addresses are all zeros.
struct TableRowSpec {
  std::uint32_t state = 2;  // TCP only
  std::string local;
  std::uint16_t localPort = 0;
  std::string remote;
  std::uint16_t remotePort = 0;
  std::uint32_t pid = 0;
};
std::vector<std::uint8_t> ipTableBytes(platform::IpTableKind kind, const std::vector<TableRowSpec>& rows);

}  // namespace zarvo::testing
