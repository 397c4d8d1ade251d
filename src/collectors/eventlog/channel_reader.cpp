/*
 * Adapts two ways of reading a channel to the ChannelReader interface, each turning the records
 * numbered above a bookmark into queue lines. ClassicReader reads EVENTLOGRECORD buffers into one
 * reusable buffer, growing it when a read reports it too small, and walks them with
 * walkEventLogBuffer. ApiChannelReader takes batches of rendered XML, parses each with
 * parseChannelEventXml and remembers the record its cursor stands past, so that a readAfter
 * following a read that ended at that bookmark goes on without a seek. Both readers skip records
 * at or below the bookmark and report the highest number taken.
 */
#include "collectors/eventlog/channel_reader.h"

#include <algorithm>

#include "collectors/eventlog/channel_event.h"
#include "collectors/eventlog/eventlog_record.h"

namespace zarvo::collectors {
namespace {

// Starting size of the classic read buffer; a read that needs more replaces it with a larger one,
// which then stays for later reads.
constexpr std::size_t kReadBufferBytes = 65536;

class ClassicReader final : public ChannelReader {
 public:
  ClassicReader(std::unique_ptr<platform::EventLogChannel> log, std::string channel, std::string dataset)
      : log_(std::move(log)), channel_(std::move(channel)), dataset_(std::move(dataset)), buffer_(kReadBufferBytes) {}

  Expected<ChannelExtent> extent() override {
    const auto count = log_->recordCount();
    if (!count) return fail(count.error());
    const auto oldest = log_->oldestRecord();
    if (!oldest) return fail(oldest.error());
    // Record numbers are 32 bits wide in this API, and so is the newest one's arithmetic.
    return ChannelExtent{*count, *oldest, static_cast<std::uint32_t>(*oldest + *count - 1), log_->creationStamp()};
  }

  ChannelRead readAfter(std::uint64_t after) override {
    // The seek targets the record after the bookmark, so `after` 41 seeks to 42; the cast keeps
    // only the low 32 bits.
    const auto offset = static_cast<std::uint32_t>(after + 1);
    auto r = log_->read(platform::EventLogReadMode::SeekForwards, offset, buffer_);
    // A failed read that names the bytes it needs is retried once, with a buffer of exactly that
    // size.
    if (!r.ok() && r.bytesNeeded > 0) {
      buffer_.assign(r.bytesNeeded, 0);
      r = log_->read(platform::EventLogReadMode::SeekForwards, offset, buffer_);
    }
    // Any failure left after the retry is reported as a failed seek, which makes the collector
    // fall back to readOn.
    if (!r.ok()) return {ReadOutcome::SeekFailed, {}, 0, 0};
    return take(r, after);
  }

  ChannelRead readOn(std::uint64_t after) override {
    auto r = log_->read(platform::EventLogReadMode::SequentialForwards, 0, buffer_);
    // A record larger than the buffer would stop a sequential scan for good.
    if (!r.ok() && r.bytesNeeded > buffer_.size()) {
      buffer_.assign(r.bytesNeeded, 0);
      r = log_->read(platform::EventLogReadMode::SequentialForwards, 0, buffer_);
    }
    // The end of the log is told apart from other failures because the collector drops the reader
    // only on Failed.
    if (!r.ok()) return {r.endOfLog ? ReadOutcome::EndOfLog : ReadOutcome::Failed, {}, 0, 0};
    // A successful read of zero bytes also counts as the end of the log.
    if (r.bytesRead == 0) return {ReadOutcome::EndOfLog, {}, 0, 0};
    return take(r, after);
  }

 private:
  ChannelRead take(const platform::EventLogReadResult& r, std::uint64_t after) {
    ChannelRead out;
    out.outcome = ReadOutcome::Records;
    walkEventLogBuffer(buffer_.data(), std::min(r.bytesRead, buffer_.size()), [&](const EventLogRecord& rec) {
      // Sequential reads begin at the oldest record, so anything at or below the bookmark is
      // passed over here.
      if (rec.recordNumber <= after) return;
      std::string line;
      appendEventLogLine(line, rec, channel_, dataset_);
      out.lines.push_back(std::move(line));
      // highest stays 0 when no record lay past the bookmark.
      out.highest = std::max<std::uint64_t>(out.highest, rec.recordNumber);
    });
    return out;
  }

  std::unique_ptr<platform::EventLogChannel> log_;
  const std::string channel_;
  const std::string dataset_;
  std::vector<std::uint8_t> buffer_;
};

class ApiChannelReader final : public ChannelReader {
 public:
  ApiChannelReader(std::unique_ptr<platform::EventChannel> channel, std::string name, std::string dataset)
      : channel_(std::move(channel)), name_(std::move(name)), dataset_(std::move(dataset)) {}

  Expected<ChannelExtent> extent() override {
    auto info = channel_->info();
    if (!info) return fail(info.error());
    // Kept so that readAfter can tell a bookmark that lies before the oldest record.
    oldest_ = info->oldestRecord;
    // For example, oldest 100 and count 5 give newest 104.
    return ChannelExtent{info->recordCount, info->oldestRecord, info->oldestRecord + info->recordCount - 1,
                         info->creationStamp};
  }

  ChannelRead readAfter(std::uint64_t after) override {
    // Records before the oldest are gone: a fresh cursor already starts at the oldest, where a
    // seek to a bookmark that is gone would only fail. A cursor that stands past `after`
    // already goes on from there.
    const bool fromOldest = !used_ && after < oldest_;
    // A seek happens whenever the cursor is not known to stand just past `after`; an unknown
    // position always seeks.
    if (!fromOldest && cursorAfter_ != after) {
      used_ = true;
      cursorAfter_.reset();
      if (!channel_->seekAfter(after)) return {ReadOutcome::SeekFailed, {}, 0, 0};
    }
    return readOn(after);
  }

  ChannelRead readOn(std::uint64_t after) override {
    used_ = true;
    auto batch = channel_->next(kChannelEventsPerRead);
    if (!batch.ok()) {
      // After a failed batch the cursor's position is unknown, so the next readAfter seeks.
      cursorAfter_.reset();
      return {batch.endOfLog ? ReadOutcome::EndOfLog : ReadOutcome::Failed, {}, 0, 0};
    }
    if (batch.events.empty()) return {ReadOutcome::EndOfLog, {}, 0, 0};
    ChannelRead out;
    out.outcome = ReadOutcome::Records;
    for (const std::string& xml : batch.events) {
      auto ev = parseChannelEventXml(xml);
      if (!ev) {
        // An unparsed event has no record id, so the cursor's position is unknown again.
        ++out.unreadable;
        cursorAfter_.reset();
        continue;
      }
      // Updated even for events skipped below the bookmark, since the cursor has passed them too.
      cursorAfter_ = ev->recordId;
      if (ev->recordId <= after) continue;
      std::string line;
      appendChannelEventLine(line, *ev, name_, dataset_);
      // A record that could not be written gives no line but still raises highest, so the bookmark
      // moves past it.
      if (!line.empty()) out.lines.push_back(std::move(line));
      out.highest = std::max(out.highest, ev->recordId);
    }
    return out;
  }

 private:
  std::unique_ptr<platform::EventChannel> channel_;
  const std::string name_;
  const std::string dataset_;
  std::uint64_t oldest_ = 0;
  bool used_ = false;                        // the cursor has moved from where it started
  std::optional<std::uint64_t> cursorAfter_;  // the record the cursor stands just past, when known
};

}  // namespace

std::unique_ptr<ChannelReader> newClassicReader(std::unique_ptr<platform::EventLogChannel> log, std::string channel,
                                                std::string dataset) {
  return std::make_unique<ClassicReader>(std::move(log), std::move(channel), std::move(dataset));
}

std::unique_ptr<ChannelReader> newChannelReader(std::unique_ptr<platform::EventChannel> channel, std::string name,
                                                std::string dataset) {
  return std::make_unique<ApiChannelReader>(std::move(channel), std::move(name), std::move(dataset));
}

}  // namespace zarvo::collectors
