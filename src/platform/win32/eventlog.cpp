// The classic Event Log API: OpenEventLogW, GetNumberOfEventLogRecords, GetOldestEventLogRecord,
// ReadEventLogW, CloseEventLog.
#include "platform/win32/win32.h"

#include "platform/eventlog.h"

namespace zarvo::platform {
namespace {

class Win32EventLogChannel final : public EventLogChannel {
 public:
  explicit Win32EventLogChannel(HANDLE h) : h_(h) {}
  ~Win32EventLogChannel() override { CloseEventLog(h_); }
  Win32EventLogChannel(const Win32EventLogChannel&) = delete;
  Win32EventLogChannel& operator=(const Win32EventLogChannel&) = delete;

  Expected<std::uint32_t> recordCount() override {
    DWORD n = 0;
    if (!GetNumberOfEventLogRecords(h_, &n)) {
      const DWORD err = GetLastError();
      return fail(win32::lastError(err, "GetNumberOfEventLogRecords"));
    }
    return static_cast<std::uint32_t>(n);
  }

  Expected<std::uint32_t> oldestRecord() override {
    DWORD n = 0;
    if (!GetOldestEventLogRecord(h_, &n)) {
      const DWORD err = GetLastError();
      return fail(win32::lastError(err, "GetOldestEventLogRecord"));
    }
    return static_cast<std::uint32_t>(n);
  }

  EventLogReadResult read(EventLogReadMode mode, std::uint32_t recordNumber, std::vector<std::uint8_t>& buffer) override {
    const DWORD flags = mode == EventLogReadMode::SeekForwards ? (EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ)
                                                               : (EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ);
    DWORD read = 0;
    DWORD needed = 0;
    EventLogReadResult r;
    if (!ReadEventLogW(h_, flags, recordNumber, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed)) {
      const DWORD err = GetLastError();
      r.error = win32::lastError(err, "ReadEventLogW");
      r.bytesNeeded = needed;
      return r;
    }
    r.bytesRead = read;
    return r;
  }

 private:
  HANDLE h_;
};

class Win32EventLogApi final : public EventLogApi {
 public:
  Expected<std::unique_ptr<EventLogChannel>> open(const std::string& channel) override {
    HANDLE h = OpenEventLogW(nullptr, win32::toWide(channel).c_str());
    if (h == nullptr) {
      const DWORD err = GetLastError();
      return fail(win32::lastError(err, "OpenEventLogW"));
    }
    return std::unique_ptr<EventLogChannel>(std::make_unique<Win32EventLogChannel>(h));
  }
};

}  // namespace

Expected<std::unique_ptr<EventLogApi>> newEventLogApi() {
  return std::unique_ptr<EventLogApi>(std::make_unique<Win32EventLogApi>());
}

}  // namespace zarvo::platform
