#include "pipeline/flush_worker.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "core/log.h"
#include "pipeline/json_checks.h"
#include "pipeline/line_text.h"
#include "platform/files.h"

namespace zarvo::pipeline {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Lines put back into the queue go in groups, so a long remainder is never held whole.
constexpr std::size_t kRequeueGroup = 512;

// Splits a stream into lines at "\n", one "\r" before it dropped. A line longer than the limit
// comes back cut to the limit and flagged.
class LineReader {
 public:
  explicit LineReader(platform::FileReader& in) : in_(in) { buf_.reserve(kReadChunk); }

  enum class Got { Line, TooLong, End };
  Expected<Got> next(std::string& line) {
    line.clear();
    bool tooLong = false;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) {
          if (line.empty() && !tooLong && !partial_) return Got::End;
          partial_ = false;
          return finish(line, tooLong);
        }
        buf_.clear();
        auto n = in_.read(buf_, kReadChunk);
        if (!n) return fail(n.error());
        pos_ = 0;
        len_ = buf_.size();
        if (len_ == 0) eof_ = true;
        continue;
      }
      const char* start = buf_.data() + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
      if (line.size() < kMaxQueueLineBytes + 1) {
        line.append(start, std::min(take, kMaxQueueLineBytes + 1 - line.size()));
      }
      if (line.size() > kMaxQueueLineBytes) tooLong = true;
      pos_ += take;
      partial_ = true;
      if (nl) {
        ++pos_;
        partial_ = false;
        return finish(line, tooLong);
      }
    }
  }

 private:
  Got finish(std::string& line, bool tooLong) {
    if (!line.empty() && line.back() == '\r' && !tooLong) line.pop_back();
    if (tooLong) line.resize(kMaxQueueLineBytes);
    return tooLong ? Got::TooLong : Got::Line;
  }

  platform::FileReader& in_;
  std::string buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  bool partial_ = false;
};

}  // namespace

Expected<void> QueueFlushWorker::flush(const Context& ctx, const std::string& workPath, const std::string& name,
                                       std::int64_t batchSize) {
  auto opened = platform::FileReader::open(workPath);
  if (!opened) return fail(opened.error());
  const std::size_t limit = batchSize > 0 ? static_cast<std::size_t>(batchSize) : 1;
  std::optional<platform::FileReader> file(std::move(*opened));
  LineReader reader(*file);
  // The batch's strings are reused from batch to batch, so steady state allocates nothing per line.
  std::vector<std::string> slots(std::min<std::size_t>(limit, 4096));
  std::size_t count = 0;
  auto batch = [&] { return std::span<const std::string>(slots.data(), count); };
  std::string line;

  // The failed batch (and a malformed line that could not be dead-lettered) and every line not
  // read yet go back to the primary queue; only then is the work file deleted.
  auto putBack = [&](const Error& uploadError, std::optional<std::string> alsoLine = std::nullopt) -> Expected<void> {
    std::vector<std::string> first(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(count));
    if (alsoLine) first.push_back(std::move(*alsoLine));
    auto r = queues_.appendLines(first);
    std::vector<std::string> group;
    while (r) {
      auto got = reader.next(line);
      if (!got) {
        r = fail(got.error());
        break;
      }
      if (*got == LineReader::Got::End) break;
      group.push_back(line);
      if (group.size() >= kRequeueGroup) {
        r = queues_.appendLines(group);
        group.clear();
      }
    }
    if (r && !group.empty()) r = queues_.appendLines(group);
    file.reset();  // closed before the delete
    if (!r) return fail(uploadError);  // the work file stays for the leftover handling
    (void)platform::removeFile(workPath);
    return fail(uploadError);
  };

  bool scanError = false;
  for (;;) {
    auto got = reader.next(line);
    if (!got) {
      plainlog::logf("scanner error (%s): %s", name, got.error().text());
      scanError = true;
      break;
    }
    if (*got == LineReader::Got::End) break;
    if (*got == LineReader::Got::TooLong) {
      plainlog::logf("scanner error (%s): %s", name,
                     fmt::format("line longer than {} bytes, moved to dead letter", kMaxQueueLineBytes));
      if (auto r = queues_.writeDeadLetter(line); !r) {
        plainlog::logf("ERROR: Failed to write dead letter: %s", r.error().text());
        return putBack(r.error(), line);
      }
      continue;
    }
    const std::string_view t = trimSpace(line);
    if (t.empty()) continue;
    if (!IsValidJSON(t)) {
      plainlog::logf("WARNING: Invalid JSON in %s, moving to dead letter: %s", name, t.substr(0, 100));
      if (auto r = queues_.writeDeadLetter(t); !r) {
        // The line exists nowhere else: it goes back with the rest, so the pass backs off
        // rather than dropping it (a full disk fails both, and the work file then stays).
        plainlog::logf("ERROR: Failed to write dead letter: %s", r.error().text());
        return putBack(r.error(), std::string(t));
      }
      continue;
    }
    if (count == slots.size()) slots.emplace_back();
    slots[count++].assign(t);
    if (count >= limit) {
      if (auto r = upload_(ctx, batch()); !r) {
        plainlog::logf("uploadLogs error (%s, %d docs): %s", name, static_cast<int>(count), r.error().text());
        return putBack(r.error());
      }
      plainlog::debugf("flush ok: sent %d docs", static_cast<int>(count));
      count = 0;
    }
  }
  if (count > 0) {
    if (auto r = upload_(ctx, batch()); !r) {
      plainlog::logf("uploadLogs error tail (%s, %d docs): %s", name, static_cast<int>(count), r.error().text());
      return putBack(r.error());
    }
  }
  file.reset();
  if (scanError) {
    // The rest of the file could not be read: it stays for the leftover handling.
    return fail(Error::unavailable("read " + workPath + " failed"));
  }
  (void)platform::removeFile(workPath);
  return {};
}

}  // namespace zarvo::pipeline
