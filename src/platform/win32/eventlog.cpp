// The event log in its two forms: classic logs through OpenEventLogW, GetNumberOfEventLogRecords,
// GetOldestEventLogRecord, ReadEventLogW and CloseEventLog; channels of the Windows Event Log API
// through EvtOpenLog/EvtGetLogInfo, EvtQuery, EvtCreateBookmark/EvtSeek, EvtNext and EvtRender
// or EvtFormatMessage to XML.
//
// Wine 8 implements neither form for reading: OpenEventLogW opens any name and reads nothing,
// EvtOpenLog and EvtQuery return no handle, and EvtGetLogInfo, EvtCreateBookmark, EvtSeek,
// EvtRender and EvtFormatMessage end the process when called. None of those is reached before
// EvtOpenLog or EvtQuery has handed back a handle.
#include "platform/win32/win32.h"

#include <winevt.h>

#include <algorithm>
#include <map>

#include "platform/eventlog.h"

namespace zarvo::platform {
namespace {

constexpr wchar_t kEventLogServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
constexpr char kChannelNotFound[] = "The specified channel could not be found.";
// EvtNext on a local query answers at once; the bound only keeps a wedged service from holding
// the collector's task.
constexpr DWORD kNextTimeoutMs = 10000;
// Larger renderings are not events the system writes; they are skipped rather than held.
constexpr DWORD kMaxRenderBytes = 4u << 20;
constexpr std::size_t kMaxPublishers = 64;

// The system's text for a failure, without the API's name. Wine's stubs fail without setting an
// error at all.
Error systemError(DWORD err) {
  if (err == ERROR_SUCCESS) return Error::unsupported(win32::errorText(ERROR_CALL_NOT_IMPLEMENTED));
  if (err == ERROR_EVT_CHANNEL_NOT_FOUND || err == ERROR_FILE_NOT_FOUND) return Error::notFound(kChannelNotFound);
  return Error(win32::lastError(err, {}).code(), win32::errorText(err));
}

class EvtHandle {
 public:
  explicit EvtHandle(EVT_HANDLE h = nullptr) : h_(h) {}
  ~EvtHandle() { reset(); }
  EvtHandle(EvtHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  EvtHandle& operator=(EvtHandle&& o) noexcept {
    if (this != &o) {
      reset(o.h_);
      o.h_ = nullptr;
    }
    return *this;
  }
  EvtHandle(const EvtHandle&) = delete;
  EvtHandle& operator=(const EvtHandle&) = delete;
  void reset(EVT_HANDLE h = nullptr) {
    if (h_ != nullptr) EvtClose(h_);
    h_ = h;
  }
  EVT_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  EVT_HANDLE h_;
};

Expected<EvtHandle> openLogInfo(const std::wstring& name) {
  EvtHandle log(EvtOpenLog(nullptr, name.c_str(), EvtOpenChannelPath));
  if (!log) {
    const DWORD err = GetLastError();
    return fail(systemError(err));
  }
  return log;
}

std::optional<std::uint64_t> logProperty(EVT_HANDLE log, EVT_LOG_PROPERTY_ID id) {
  EVT_VARIANT v{};
  DWORD used = 0;
  if (!EvtGetLogInfo(log, id, sizeof v, &v, &used)) return std::nullopt;
  switch (v.Type) {
    case EvtVarTypeUInt64: return v.UInt64Val;
    case EvtVarTypeUInt32: return v.UInt32Val;
    case EvtVarTypeFileTime: return v.FileTimeVal;
    case EvtVarTypeNull: return 0;
    default: return std::nullopt;
  }
}

std::wstring xmlAttribute(const std::wstring& s) {
  std::wstring out;
  for (wchar_t c : s) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'\'': out += L"&apos;"; break;
      case L'"': out += L"&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool classicLogExists(const std::wstring& name, DWORD& err) {
  err = ERROR_SUCCESS;
  // A backslash would name an event source under a log, which is no log of its own.
  if (name.empty() || name.find(L'\\') != std::wstring::npos) return false;
  HKEY key = nullptr;
  const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kEventLogServiceKey + name).c_str(), 0, KEY_QUERY_VALUE, &key);
  if (rc == ERROR_SUCCESS) {
    RegCloseKey(key);
    return true;
  }
  if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) err = static_cast<DWORD>(rc);
  return false;
}

class Win32EventLogChannel final : public EventLogChannel {
 public:
  Win32EventLogChannel(HANDLE h, std::wstring name) : h_(h), name_(std::move(name)) {}
  ~Win32EventLogChannel() override { CloseEventLog(h_); }
  Win32EventLogChannel(const Win32EventLogChannel&) = delete;
  Win32EventLogChannel& operator=(const Win32EventLogChannel&) = delete;

  Expected<std::uint32_t> recordCount() override {
    DWORD n = 0;
    if (!GetNumberOfEventLogRecords(h_, &n)) {
      const DWORD err = GetLastError();
      return fail(systemError(err));
    }
    return static_cast<std::uint32_t>(n);
  }

  Expected<std::uint32_t> oldestRecord() override {
    DWORD n = 0;
    if (!GetOldestEventLogRecord(h_, &n)) {
      const DWORD err = GetLastError();
      return fail(systemError(err));
    }
    return static_cast<std::uint32_t>(n);
  }

  std::optional<std::uint64_t> creationStamp() override {
    auto log = openLogInfo(name_);
    if (!log) return std::nullopt;
    return logProperty(log->get(), EvtLogCreationTime);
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
      r.endOfLog = err == ERROR_HANDLE_EOF;
      return r;
    }
    r.bytesRead = read;
    return r;
  }

 private:
  HANDLE h_;
  std::wstring name_;
};

class Win32EventChannel final : public EventChannel {
 public:
  explicit Win32EventChannel(std::wstring name) : name_(std::move(name)) {}

  Expected<EventChannelInfo> info() override {
    auto log = openLogInfo(name_);
    if (!log) return fail(log.error());
    const auto count = logProperty(log->get(), EvtLogNumberOfLogRecords);
    const auto oldest = logProperty(log->get(), EvtLogOldestRecordNumber);
    if (!count || !oldest) {
      const DWORD err = GetLastError();
      return fail(systemError(err));
    }
    return EventChannelInfo{*count, *oldest, logProperty(log->get(), EvtLogCreationTime)};
  }

  Expected<void> seekAfter(std::uint64_t recordId) override {
    if (auto q = ensureQuery(); !q) return q;
    const std::wstring xml = L"<BookmarkList><Bookmark Channel='" + xmlAttribute(name_) + L"' RecordId='" +
                             std::to_wstring(recordId) + L"' IsCurrent='true'/></BookmarkList>";
    EvtHandle bookmark(EvtCreateBookmark(xml.c_str()));
    DWORD err = bookmark ? ERROR_SUCCESS : GetLastError();
    // Strict: an event that is gone fails the seek, instead of landing on the channel's last one.
    if (bookmark && !EvtSeek(query_.get(), 1, bookmark.get(), 0, EvtSeekRelativeToBookmark | EvtSeekStrict)) {
      err = GetLastError();
    }
    if (err == ERROR_SUCCESS) return {};
    query_.reset();  // the next read starts from the oldest event
    return fail(systemError(err));
  }

  EventChannelBatch next(std::size_t maxEvents) override {
    EventChannelBatch batch;
    if (auto q = ensureQuery(); !q) {
      batch.error = q.error();
      return batch;
    }
    std::vector<EVT_HANDLE> raw(std::max<std::size_t>(maxEvents, 1), nullptr);
    DWORD got = 0;
    if (!EvtNext(query_.get(), static_cast<DWORD>(raw.size()), raw.data(), kNextTimeoutMs, 0, &got)) {
      const DWORD err = GetLastError();
      batch.endOfLog = err == ERROR_NO_MORE_ITEMS;
      batch.error = systemError(err);
      return batch;
    }
    std::vector<EvtHandle> events;
    events.reserve(got);
    for (DWORD i = 0; i < got; ++i) events.emplace_back(raw[i]);
    for (const EvtHandle& ev : events) batch.events.push_back(render(ev.get()));
    return batch;
  }

 private:
  Expected<void> ensureQuery() {
    if (query_) return {};
    query_.reset(EvtQuery(nullptr, name_.c_str(), L"*", EvtQueryChannelPath | EvtQueryForwardDirection));
    if (!query_) {
      const DWORD err = GetLastError();
      return fail(systemError(err));
    }
    return {};
  }

  // The event with its formatted message (EvtFormatMessage's XML form) where the publisher's
  // metadata can format it, else the plain rendering; empty when neither works.
  std::string render(EVT_HANDLE ev) {
    if (EVT_HANDLE publisher = publisherOf(ev)) {
      DWORD used = 0;
      text_.resize(4096);
      BOOL ok = EvtFormatMessage(publisher, ev, 0, 0, nullptr, EvtFormatMessageXml, static_cast<DWORD>(text_.size()),
                                 text_.data(), &used);
      if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && used * sizeof(wchar_t) <= kMaxRenderBytes) {
        text_.resize(used);
        ok = EvtFormatMessage(publisher, ev, 0, 0, nullptr, EvtFormatMessageXml, static_cast<DWORD>(text_.size()),
                              text_.data(), &used);
      }
      if (ok && used > 0) return win32::toUtf8(std::wstring_view(text_.data(), used - 1));
    }
    DWORD used = 0;
    DWORD props = 0;
    text_.resize(4096);
    auto bytes = [&] { return static_cast<DWORD>(text_.size() * sizeof(wchar_t)); };
    BOOL ok = EvtRender(nullptr, ev, EvtRenderEventXml, bytes(), text_.data(), &used, &props);
    if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && used <= kMaxRenderBytes) {
      text_.resize(used / sizeof(wchar_t) + 1);
      ok = EvtRender(nullptr, ev, EvtRenderEventXml, bytes(), text_.data(), &used, &props);
    }
    if (!ok || used < sizeof(wchar_t)) return {};
    return win32::toUtf8(std::wstring_view(text_.data(), used / sizeof(wchar_t) - 1));
  }

  // The metadata handle of the event's provider, opened once per provider (a provider without
  // metadata is remembered as such); null when there is none.
  EVT_HANDLE publisherOf(EVT_HANDLE ev) {
    if (!systemContext_) systemContext_.reset(EvtCreateRenderContext(0, nullptr, EvtRenderContextSystem));
    if (!systemContext_) return nullptr;
    DWORD used = 0;
    DWORD props = 0;
    values_.resize(1024);
    auto bytes = [&] { return static_cast<DWORD>(values_.size()); };
    BOOL ok = EvtRender(systemContext_.get(), ev, EvtRenderEventValues, bytes(), values_.data(), &used, &props);
    if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && used <= kMaxRenderBytes) {
      values_.resize(used);
      ok = EvtRender(systemContext_.get(), ev, EvtRenderEventValues, bytes(), values_.data(), &used, &props);
    }
    if (!ok || props <= EvtSystemProviderName) return nullptr;
    const auto* v = reinterpret_cast<const EVT_VARIANT*>(values_.data());
    if (v[EvtSystemProviderName].Type != EvtVarTypeString || v[EvtSystemProviderName].StringVal == nullptr) return nullptr;
    const std::wstring provider = v[EvtSystemProviderName].StringVal;
    auto it = publishers_.find(provider);
    if (it == publishers_.end()) {
      if (publishers_.size() >= kMaxPublishers) publishers_.clear();
      it = publishers_.emplace(provider, EvtHandle(EvtOpenPublisherMetadata(nullptr, provider.c_str(), nullptr, 0, 0))).first;
    }
    return it->second.get();
  }

  std::wstring name_;
  EvtHandle query_;
  EvtHandle systemContext_;
  std::map<std::wstring, EvtHandle> publishers_;
  std::vector<wchar_t> text_;
  std::vector<std::uint8_t> values_;  // EVT_VARIANTs and the texts they point at
};

class Win32EventLogApi final : public EventLogApi {
 public:
  Expected<std::unique_ptr<EventLogChannel>> open(const std::string& log) override {
    const std::wstring name = win32::toWide(log);
    DWORD err = ERROR_SUCCESS;
    if (!classicLogExists(name, err)) return fail(err == ERROR_SUCCESS ? Error::notFound(kChannelNotFound) : systemError(err));
    HANDLE h = OpenEventLogW(nullptr, name.c_str());
    if (h == nullptr) {
      err = GetLastError();
      return fail(systemError(err));
    }
    return std::unique_ptr<EventLogChannel>(std::make_unique<Win32EventLogChannel>(h, name));
  }

  Expected<std::unique_ptr<EventChannel>> openChannel(const std::string& channel) override {
    std::wstring name = win32::toWide(channel);
    if (name.empty()) return fail(Error::notFound(kChannelNotFound));
    if (auto log = openLogInfo(name); !log) return fail(log.error());
    return std::unique_ptr<EventChannel>(std::make_unique<Win32EventChannel>(std::move(name)));
  }
};

}  // namespace

Expected<std::unique_ptr<EventLogApi>> newEventLogApi() {
  return std::unique_ptr<EventLogApi>(std::make_unique<Win32EventLogApi>());
}

}  // namespace zarvo::platform
