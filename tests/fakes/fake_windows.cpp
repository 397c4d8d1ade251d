/*
 * Implements the in-memory Windows fakes declared in the header, plus builders that lay out the
 * little-endian records and tables those APIs return. Event log handles keep their own read
 * position but lock and look up their maker's channel on every call, so records added after
 * opening are still seen. Registry keys and service entries instead copy their data when opened,
 * so later setup does not reach them. Every classic read, API-channel seek and next, and every
 * registry open is logged for tests to inspect afterwards.
 */
#include "fakes/fake_windows.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>

namespace zarvo::testing {
namespace {

// Little-endian: the low byte goes first, at `at`.
void putU16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Writes UTF-16LE followed by a two-byte terminator, so u"HOST01" takes 14 bytes.
void appendText(std::vector<std::uint8_t>& b, const std::u16string& s) {
  for (char16_t c : s) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
}

// Reads the record number back from offset 8 of a record built by eventLogRecordBytes; the record
// must have at least 12 bytes.
std::uint32_t recordNumberOf(const std::vector<std::uint8_t>& r) {
  return r[8] | (std::uint32_t{r[9]} << 8) | (std::uint32_t{r[10]} << 16) | (std::uint32_t{r[11]} << 24);
}

// Builds the map key: a hive prefix plus the path lowered byte by byte with tolower, so
// "Software\\X" and "SOFTWARE\\x" under one hive give the same key; any hive other than
// LocalMachine or Users gets the "hkcu\\" prefix.
std::string lowerKey(platform::RegistryHive hive, const std::string& path) {
  std::string k = hive == platform::RegistryHive::LocalMachine ? "hklm\\"
                  : hive == platform::RegistryHive::Users      ? "hku\\"
                                                               : "hkcu\\";
  for (char c : path) k.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return k;
}

}  // namespace

// Little-endian, byte i taken from bits 8*i upward; the caller must have sized b to hold at + 4
// bytes.
void putU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Example with source u"A" and no strings: the 56-byte fixed part, 4 bytes of source and 14 of
// "HOST01" make 74, padded to 76; offset 36 stays 0; 4 bytes are added for the trailing length, so
// 80 is written at offset 0 and at offset 76.
std::vector<std::uint8_t> eventLogRecordBytes(const EventLogRecordSpec& spec) {
  std::vector<std::uint8_t> b(56, 0);
  putU32(b, 4, 0x654c664c);  // "LfLe"
  putU32(b, 8, spec.recordNumber);
  putU32(b, 12, spec.timeGenerated);
  putU32(b, 16, spec.timeGenerated);
  putU32(b, 20, spec.eventId);
  putU16(b, 24, spec.eventType);
  putU16(b, 26, static_cast<std::uint16_t>(spec.strings.size()));
  putU16(b, 28, spec.category);
  appendText(b, spec.source);
  appendText(b, u"HOST01");
  while (b.size() % 4 != 0) b.push_back(0);
  // The string offset is taken only after padding, so it points at the first insertion string on a
  // 4-byte boundary; with no strings it stays 0.
  putU32(b, 36, spec.strings.empty() ? 0 : static_cast<std::uint32_t>(b.size()));
  for (const auto& s : spec.strings) appendText(b, s);
  while (b.size() % 4 != 0) b.push_back(0);
  // The trailing length is written last, after resizing, so both copies hold the final total.
  b.resize(b.size() + 4);
  putU32(b, 0, static_cast<std::uint32_t>(b.size()));
  putU32(b, b.size() - 4, static_cast<std::uint32_t>(b.size()));
  return b;
}

// One handle on a classic log: the records live in the shared FakeEventLogApi, and only the
// sequential read position belongs to the handle. The api must outlive the handle.
class FakeEventLogChannel final : public platform::EventLogChannel {
 public:
  FakeEventLogChannel(FakeEventLogApi& api, std::string name) : api_(api), name_(std::move(name)) {}

  Expected<std::uint32_t> recordCount() override {
    std::lock_guard lock(api_.mu_);
    auto& c = api_.channels_[name_];
    if (c.countError) return fail(*c.countError);
    return static_cast<std::uint32_t>(c.records.size());
  }
  // Reports the configured oldest number even when the channel has no records.
  Expected<std::uint32_t> oldestRecord() override {
    std::lock_guard lock(api_.mu_);
    return api_.channels_[name_].oldest;
  }
  std::optional<std::uint64_t> creationStamp() override {
    std::lock_guard lock(api_.mu_);
    return api_.channels_[name_].created;
  }
  // A seek read starts at recordNumber and fails unless it names a stored record: with oldest 5
  // and three records, 5 to 7 are valid and 7 maps to index 2. A sequential read continues from
  // this handle's position. If the first record does not fit, nothing is copied and bytesNeeded
  // gives its size; otherwise as many whole records as fit are packed from the start of the
  // buffer.
  platform::EventLogReadResult read(platform::EventLogReadMode mode, std::uint32_t recordNumber,
                                    std::vector<std::uint8_t>& buffer) override {
    std::lock_guard lock(api_.mu_);
    const bool seek = mode == platform::EventLogReadMode::SeekForwards;
    api_.reads_.emplace_back(name_, seek, recordNumber);
    auto& c = api_.channels_[name_];
    platform::EventLogReadResult r;
    std::size_t index = 0;
    if (seek) {
      if (c.seekFails || recordNumber < c.oldest || recordNumber - c.oldest >= c.records.size()) {
        r.error = Error::invalidArgument("ReadEventLogW: The parameter is incorrect.");
        return r;
      }
      index = recordNumber - c.oldest;
    } else {
      // Past the last record, a sequential read reports end of log and leaves the position where
      // it is.
      index = position_;
      if (index >= c.records.size()) {
        r.error = Error::notFound("ReadEventLogW: Reached the end of the file.");
        r.endOfLog = true;
        return r;
      }
    }
    if (c.records[index].size() > buffer.size()) {
      r.error = Error::unavailable("ReadEventLogW: The data area passed to a system call is too small.");
      r.bytesNeeded = c.records[index].size();
      return r;
    }
    std::size_t used = 0;
    while (index < c.records.size() && used + c.records[index].size() <= buffer.size()) {
      std::copy(c.records[index].begin(), c.records[index].end(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
      used += c.records[index].size();
      ++index;
    }
    // The next sequential read starts right after the last record copied, including after a seek
    // read.
    position_ = index;
    r.bytesRead = used;
    return r;
  }

 private:
  FakeEventLogApi& api_;
  std::string name_;
  std::size_t position_ = 0;
};

// One handle on an API channel; as with classic logs, the events are shared and only the position
// is per handle.
class FakeEventChannel final : public platform::EventChannel {
 public:
  FakeEventChannel(FakeEventLogApi& api, std::string name) : api_(api), name_(std::move(name)) {}

  Expected<platform::EventChannelInfo> info() override {
    std::lock_guard lock(api_.mu_);
    const auto& c = api_.apiChannels_[name_];
    // An empty channel reports 0 as its oldest id whatever oldest is set to.
    return platform::EventChannelInfo{c.events.size(), c.events.empty() ? 0 : c.oldest, c.created};
  }
  // Positions the handle just after recordId: with oldest 10, seekAfter(12) sets position 3, so
  // next() begins with id 13. Any failure resets the position to 0, so the following next() starts
  // from the oldest event.
  Expected<void> seekAfter(std::uint64_t recordId) override {
    std::lock_guard lock(api_.mu_);
    api_.reads_.emplace_back(name_, true, recordId);
    const auto& c = api_.apiChannels_[name_];
    if (c.seekFails || recordId < c.oldest || recordId - c.oldest >= c.events.size()) {
      position_ = 0;
      return fail(Error::notFound("Element not found."));
    }
    position_ = static_cast<std::size_t>(recordId - c.oldest) + 1;
    return {};
  }
  // Returns up to maxEvents events from the position and advances past them; at or past the end it
  // returns an empty batch marked as end of log. Each call is logged as (channel, false, 0).
  platform::EventChannelBatch next(std::size_t maxEvents) override {
    std::lock_guard lock(api_.mu_);
    api_.reads_.emplace_back(name_, false, 0);
    const auto& c = api_.apiChannels_[name_];
    platform::EventChannelBatch b;
    if (position_ >= c.events.size()) {
      b.endOfLog = true;
      b.error = Error::notFound("No more data is available.");
      return b;
    }
    while (position_ < c.events.size() && b.events.size() < maxEvents) b.events.push_back(c.events[position_++]);
    return b;
  }

 private:
  FakeEventLogApi& api_;
  std::string name_;
  std::size_t position_ = 0;
};

// The open count is bumped before the lookup, so failed opens count too; openChannel does not
// count.
Expected<std::unique_ptr<platform::EventLogChannel>> FakeEventLogApi::open(const std::string& channel) {
  std::lock_guard lock(mu_);
  ++opens_;
  const auto it = channels_.find(channel);
  if (it == channels_.end()) return fail(Error::notFound("The specified channel could not be found."));
  if (it->second.openError) return fail(*it->second.openError);
  return std::unique_ptr<platform::EventLogChannel>(std::make_unique<FakeEventLogChannel>(*this, channel));
}

Expected<std::unique_ptr<platform::EventChannel>> FakeEventLogApi::openChannel(const std::string& channel) {
  std::lock_guard lock(mu_);
  const auto it = apiChannels_.find(channel);
  if (it == apiChannels_.end()) return fail(Error::notFound("The specified channel could not be found."));
  if (it->second.openError) return fail(*it->second.openError);
  return std::unique_ptr<platform::EventChannel>(std::make_unique<FakeEventChannel>(*this, channel));
}

// New ids continue from oldest plus the stored count: with oldest 1 and 3 events, n = 2 adds ids 4
// and 5 and returns 5. With n = 0 the last existing id is returned, or oldest - 1 when the channel
// is empty.
std::uint64_t FakeEventLogApi::addEvents(const std::string& channel, int n, ChannelEventSpec spec) {
  std::lock_guard lock(mu_);
  auto& c = apiChannels_[channel];
  std::uint64_t id = c.oldest + c.events.size();
  for (int i = 0; i < n; ++i, ++id) {
    spec.recordId = id;
    c.events.push_back(channelEventXml(spec));
  }
  return id - 1;
}

// Attribute values are single-quoted, which is why the apostrophe is escaped; keywords and time
// are inserted without escaping.
std::string channelEventXml(const ChannelEventSpec& spec) {
  auto esc = [](const std::string& s) {
    std::string out;
    for (char ch : s) {
      switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        default: out.push_back(ch);
      }
    }
    return out;
  };
  std::string x = "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='" +
                  esc(spec.provider) + "'/><EventID>" + std::to_string(spec.eventId) + "</EventID><Version>5</Version><Level>" +
                  std::to_string(spec.level) + "</Level><Task>1</Task><Opcode>0</Opcode><Keywords>" + spec.keywords +
                  "</Keywords><TimeCreated SystemTime='" + spec.time + "'/><EventRecordID>" +
                  std::to_string(spec.recordId) +
                  "</EventRecordID><Correlation/><Execution ProcessID='2044' ThreadID='3000'/><Channel>" + esc(spec.channel) +
                  "</Channel><Computer>HOST01</Computer><Security UserID='S-1-5-18'/></System><EventData>";
  for (const auto& [name, value] : spec.data) x += "<Data Name='" + esc(name) + "'>" + esc(value) + "</Data>";
  x += "</EventData>";
  // The RenderingInfo block is added only when a message is set.
  if (!spec.message.empty()) x += "<RenderingInfo Culture='en-US'><Message>" + esc(spec.message) + "</Message></RenderingInfo>";
  return x + "</Event>";
}

// Numbering continues from the number stored inside the last record, not from the count, so
// records replaced via with() keep the sequence. An empty channel starts at oldest; with n = 0 the
// return value is one below where numbering would start.
std::uint32_t FakeEventLogApi::add(const std::string& channel, int n, EventLogRecordSpec spec) {
  std::lock_guard lock(mu_);
  auto& c = channels_[channel];
  std::uint32_t number = c.records.empty() ? c.oldest : recordNumberOf(c.records.back()) + 1;
  for (int i = 0; i < n; ++i, ++number) {
    spec.recordNumber = number;
    c.records.push_back(eventLogRecordBytes(spec));
  }
  return number - 1;
}

// Holds a copy of the Key made at open time, so changes made through FakeRegistry afterwards are
// not seen through this handle.
class FakeRegistryKey final : public platform::RegistryKey {
 public:
  explicit FakeRegistryKey(FakeRegistry::Key key) : key_(std::move(key)) {}
  Expected<std::vector<std::string>> subKeyNames() override {
    if (!key_.lists) return fail(Error::unavailable("RegEnumKeyExW: Access denied."));
    return key_.subKeys;
  }
  // A name listed in otherTypes fails as a non-text value even if a text value of that name is
  // also set.
  Expected<std::string> readText(const std::string& name) override {
    if (std::find(key_.otherTypes.begin(), key_.otherTypes.end(), name) != key_.otherTypes.end()) {
      return fail(Error::invalidArgument(name + ": not a text value"));
    }
    const auto it = key_.texts.find(name);
    if (it == key_.texts.end()) return fail(Error::notFound("RegQueryValueExW " + name + ": File not found."));
    return it->second;
  }

 private:
  FakeRegistry::Key key_;
};

// Each attempt, failed ones included, is logged with its lowered key and the access mask. The view
// argument plays no part in the lookup.
Expected<std::unique_ptr<platform::RegistryKey>> FakeRegistry::open(platform::RegistryHive hive, const std::string& path,
                                                                    unsigned access, platform::RegistryView) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(lowerKey(hive, path), access);
  const auto it = keys_.find(lowerKey(hive, path));
  if (it == keys_.end() || !it->second.opens) return fail(Error::notFound("RegOpenKeyExW " + path + ": File not found."));
  return std::unique_ptr<platform::RegistryKey>(std::make_unique<FakeRegistryKey>(it->second));
}

// Creating a key appends its last path segment, in the case given, to its direct parent's subkey
// list, creating the parent if needed; only one level is linked, so key(LM, "A\\B\\C") adds "C" to
// "A\\B" but does not add "B" to "A". Asking for an existing key adds nothing, so names are not
// duplicated.
FakeRegistry::Key& FakeRegistry::key(platform::RegistryHive hive, const std::string& path) {
  std::lock_guard lock(mu_);
  const std::string k = lowerKey(hive, path);
  if (!keys_.contains(k)) {
    const auto slash = path.rfind('\\');
    if (slash != std::string::npos) {
      auto& parent = keys_[lowerKey(hive, path.substr(0, slash))];
      parent.subKeys.push_back(path.substr(slash + 1));
    }
  }
  return keys_[k];
}

void FakeRegistry::addUninstall(platform::RegistryHive hive, const std::string& location, const std::string& name,
                                std::map<std::string, std::string> values) {
  key(hive, location + "\\" + name).texts = std::move(values);
}

// Copies the Service when opened; state() and config() return the stored Expected values, errors
// included.
class FakeServiceEntry final : public platform::ServiceEntry {
 public:
  explicit FakeServiceEntry(FakeServiceManagerConnector::Service s) : s_(std::move(s)) {}
  Expected<std::uint32_t> state() override { return s_.state; }
  Expected<platform::CatalogServiceConfig> config() override { return s_.config; }

 private:
  FakeServiceManagerConnector::Service s_;
};

// Reads the connector's public fields on each call, so the connector must outlive the catalog.
class FakeServiceCatalog final : public platform::ServiceCatalog {
 public:
  explicit FakeServiceCatalog(FakeServiceManagerConnector& c) : c_(c) {}
  Expected<std::vector<std::string>> listWin32Services() override {
    if (c_.listError) return fail(*c_.listError);
    std::vector<std::string> names;
    for (const auto& s : c_.services) names.push_back(s.name);
    return names;
  }
  // The first service with that name that opens wins; a name with no such entry, absent or not,
  // fails as access denied.
  Expected<std::unique_ptr<platform::ServiceEntry>> open(const std::string& name) override {
    for (const auto& s : c_.services) {
      if (s.name == name && s.opens) return std::unique_ptr<platform::ServiceEntry>(std::make_unique<FakeServiceEntry>(s));
    }
    return fail(Error::permissionDenied("OpenServiceW " + name + ": Access denied."));
  }

 private:
  FakeServiceManagerConnector& c_;
};

// A set connectError fails the connection before any catalog is made.
Expected<std::unique_ptr<platform::ServiceCatalog>> FakeServiceManagerConnector::connect() {
  if (connectError) return fail(*connectError);
  return std::unique_ptr<platform::ServiceCatalog>(std::make_unique<FakeServiceCatalog>(*this));
}

// The query text is logged before anything else, so hanging and unanswered queries are recorded
// too.
Expected<std::vector<platform::WmiRow>> FakeWmi::query(const Context& ctx, const std::string& wql,
                                                       const std::vector<std::string>& properties) {
  {
    std::lock_guard lock(mu_);
    asked_.push_back(wql);
  }
  // A hanging query blocks until its context is cancelled and then fails with the context's error.
  // The count bump comes after the cancel callback is registered, so a test that sees the count
  // through waitForHanging can cancel without the wake being lost.
  if (std::find(hangs.begin(), hangs.end(), wql) != hangs.end()) {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    auto wake = ctx.onCancel([&] {
      std::lock_guard lock(m);
      ended = true;
      cv.notify_all();
    });
    {
      std::lock_guard lock(mu_);
      ++hangsBegun_;
      changed_.notify_all();
    }
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return ended; });
    }
    return fail(*ctx.err());
  }
  const auto it = answers.find(wql);
  if (it == answers.end()) return fail(Error::unavailable("IWbemServices::ExecQuery: 0x80041017"));
  // A stored error answer is returned unchanged.
  if (!it->second) return it->second;
  // Only the asked properties, as the real query reads them.
  std::vector<platform::WmiRow> rows;
  for (const auto& row : *it->second) {
    platform::WmiRow r;
    // Properties a row lacks are left out rather than added empty.
    for (const auto& p : properties) {
      if (auto f = row.find(p); f != row.end()) r.insert(*f);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

namespace {
// The final return is reached only for a value outside the four kinds.
const std::vector<std::uint8_t>& tableOf(const FakeIpTables& t, platform::IpTableKind kind) {
  switch (kind) {
    case platform::IpTableKind::Tcp: return t.tcp;
    case platform::IpTableKind::Udp: return t.udp;
    case platform::IpTableKind::Tcp6: return t.tcp6;
    case platform::IpTableKind::Udp6: return t.udp6;
  }
  return t.tcp;
}
}  // namespace

bool FakeWmi::waitForHanging(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return hangsBegun_ >= n; });  // real-time: bounded test wait
}

// Reports the table's current byte size with status 122 unless sizingStatus overrides it; this is
// the same status fetch gives for a buffer that is too small.
platform::IpTableCall FakeIpTables::size(platform::IpTableKind kind) {
  std::lock_guard lock(mu_);
  const auto& t = tableOf(*this, kind);
  return {sizingStatus.value_or(122u), static_cast<std::uint32_t>(t.size())};
}

// Growth happens inside fetch, after any earlier size() call, so a buffer sized to the old table
// can come up short. Example: a 28-byte table (one row) grows by one row to 52, and a 28-byte
// buffer gets 122 with 52 needed. Growth needs tcp to hold at least its 4-byte row count.
platform::IpTableCall FakeIpTables::fetch(platform::IpTableKind kind, std::vector<std::uint8_t>& buffer) {
  std::lock_guard lock(mu_);
  ++fetches;
  if (kind == platform::IpTableKind::Tcp && growBeforeFetches > 0) {
    --growBeforeFetches;
    const std::uint32_t rows = static_cast<std::uint32_t>(tcp[0] | (tcp[1] << 8) | (tcp[2] << 16) | (tcp[3] << 24));
    for (int i = 0; i < growRows; ++i) {
      const std::size_t at = tcp.size();
      tcp.resize(at + 24, 0);
      putU32(tcp, at, 11);  // TIME_WAIT
      tcp[at + 8] = 0x9c;   // port 40000
      tcp[at + 9] = 0x40;
    }
    putU32(tcp, 0, rows + static_cast<std::uint32_t>(growRows));
  }
  const auto& t = tableOf(*this, kind);
  if (buffer.size() < t.size()) return {122u, static_cast<std::uint32_t>(t.size())};
  std::copy(t.begin(), t.end(), buffer.begin());
  // On success the reported size is the buffer's size, which may be larger than the table.
  return {0u, static_cast<std::uint32_t>(buffer.size())};
}

// Builds 24-byte rows after a 4-byte count: state, fixed local address, port big-endian in the two
// bytes at +8, zero remote fields, pid at +20.
std::vector<std::uint8_t> tcpTableBytes(const std::vector<std::tuple<std::uint32_t, std::uint16_t, std::uint32_t>>& rows) {
  std::vector<std::uint8_t> b(4 + rows.size() * 24, 0);
  putU32(b, 0, static_cast<std::uint32_t>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [state, port, pid] = rows[i];
    const std::size_t at = 4 + i * 24;
    putU32(b, at, state);
    putU32(b, at + 4, 0x0100007f);  // 127.0.0.1
    b[at + 8] = static_cast<std::uint8_t>(port >> 8);
    b[at + 9] = static_cast<std::uint8_t>(port);
    putU32(b, at + 20, pid);
  }
  return b;
}

// Builds 12-byte rows after the count; the local address at +0 stays zero.
std::vector<std::uint8_t> udpTableBytes(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& rows) {
  std::vector<std::uint8_t> b(4 + rows.size() * 12, 0);
  putU32(b, 0, static_cast<std::uint32_t>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t at = 4 + i * 12;
    b[at + 4] = static_cast<std::uint8_t>(rows[i].first >> 8);
    b[at + 5] = static_cast<std::uint8_t>(rows[i].first);
    putU32(b, at + 8, rows[i].second);
  }
  return b;
}

// Row sizes are 24 bytes for IPv4 TCP, 12 for IPv4 UDP, 56 for IPv6 TCP and 28 for IPv6 UDP, after
// a 4-byte row count.
std::vector<std::uint8_t> ipTableBytes(platform::IpTableKind kind, const std::vector<TableRowSpec>& rows) {
  const bool v6 = platform::isIpv6(kind);
  const bool tcp = platform::isTcp(kind);
  const std::size_t rowBytes = v6 ? (tcp ? 56 : 28) : (tcp ? 24 : 12);
  std::vector<std::uint8_t> b(4 + rows.size() * rowBytes, 0);
  putU32(b, 0, static_cast<std::uint32_t>(rows.size()));
  auto putAddress = [&](std::size_t at, const std::string& text) {
    if (text.empty()) return;
    if (v6) {
      for (std::size_t i = 0; i < 16; ++i) b[at + i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
      return;
    }
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      const auto dot = text.find('.', pos);
      b[at + i] = static_cast<std::uint8_t>(std::stoi(text.substr(pos, dot - pos)));
      pos = dot + 1;
    }
  };
  auto putPort = [&](std::size_t at, std::uint16_t port) {
    b[at] = static_cast<std::uint8_t>(port >> 8);
    b[at + 1] = static_cast<std::uint8_t>(port);
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TableRowSpec& r = rows[i];
    const std::size_t at = 4 + i * rowBytes;
    if (!v6 && tcp) {
      putU32(b, at, r.state);
      putAddress(at + 4, r.local);
      putPort(at + 8, r.localPort);
      putAddress(at + 12, r.remote);
      putPort(at + 16, r.remotePort);
      putU32(b, at + 20, r.pid);
    } else if (!v6) {
      putAddress(at, r.local);
      putPort(at + 4, r.localPort);
      putU32(b, at + 8, r.pid);
    } else if (tcp) {
      putAddress(at, r.local);
      putPort(at + 20, r.localPort);
      putAddress(at + 24, r.remote);
      putPort(at + 44, r.remotePort);
      putU32(b, at + 48, r.state);
      putU32(b, at + 52, r.pid);
    } else {
      putAddress(at, r.local);
      putPort(at + 20, r.localPort);
      putU32(b, at + 24, r.pid);
    }
  }
  return b;
}

}  // namespace zarvo::testing
