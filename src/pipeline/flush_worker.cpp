#include "pipeline/flush_worker.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "core/log.h"
#include "pipeline/json_checks.h"
#include "pipeline/line_text.h"
#include "pipeline/resume_offset.h"
#include "platform/files.h"

namespace zarvo::pipeline {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Splits a stream into lines at "\n", one "\r" before it dropped. A line longer than the limit
// comes back cut to the limit and flagged.
class LineReader {
 public:
  // base: the file offset where reading starts.
  LineReader(platform::FileReader& in, std::uint64_t base) : in_(in), offset_(base) { buf_.reserve(kReadChunk); }

  // The file offset just past the last line returned.
  std::uint64_t offset() const { return offset_; }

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
      offset_ += take;
      partial_ = true;
      if (nl) {
        ++pos_;
        ++offset_;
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
  std::uint64_t offset_;
  std::string buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  bool partial_ = false;
};

// Where the flush of a work file starts: its recorded resume offset when that is usable, the
// start of the file otherwise (with the reason). The offset is only ever recorded at a line end
// (or at the end of the file), so one in the middle of a line, beyond the end, or unreadable
// says the side file does not describe this file: starting over resends, skipping never loses.
struct ResumePoint {
  std::uint64_t offset = 0;
  std::string problem;  // why a side file that is there was not used; empty when it was
};

ResumePoint findResumePoint(platform::FileReader& file, const std::string& workPath) {
  ResumePoint rp;
  auto text = platform::readFile(resumeOffsetPath(workPath));
  if (!text) {
    if (!text.error().isNotFound()) rp.problem = "unreadable: " + text.error().text();
    return rp;
  }
  const auto offset = parseResumeOffset(*text);
  if (!offset) {
    rp.problem = "not a byte offset";
    return rp;
  }
  const auto size = file.seekToEnd();
  if (!size) {
    rp.problem = "size unknown: " + size.error().text();
    return rp;
  }
  if (*offset > *size) {
    rp.problem = fmt::format("offset {} beyond the file's {} bytes", *offset, *size);
    return rp;
  }
  if (*offset > 0 && *offset < *size) {
    std::string prev;
    auto at = file.seekTo(*offset - 1);
    auto n = at ? file.read(prev, 1) : Expected<std::size_t>(fail(at.error()));
    if (!n || prev != "\n") {
      rp.problem = fmt::format("offset {} not at a line start", *offset);
      return rp;
    }
  }
  rp.offset = *offset;
  return rp;
}

}  // namespace

Expected<void> QueueFlushWorker::flush(const Context& ctx, const std::string& workPath, const std::string& name,
                                       std::int64_t batchSize) {
  auto opened = platform::FileReader::open(workPath);
  if (!opened) return fail(opened.error());
  const std::size_t limit = batchSize > 0 ? static_cast<std::size_t>(batchSize) : 1;
  std::optional<platform::FileReader> file(std::move(*opened));

  const ResumePoint start = findResumePoint(*file, workPath);
  if (!start.problem.empty()) {
    // Once per work file and process; offset 0 replaces the bad one so that the next pass
    // still resumes this file in place instead of copying it into the queue.
    if (badOffsetWarned_.insert(workPath).second) {
      plainlog::logf("WARNING: resume offset of %s unusable (%s), sending it again from the start", workPath,
                     start.problem);
    }
    (void)saveResumeOffset(workPath, 0);
  }
  if (auto at = file->seekTo(start.offset); !at) return fail(at.error());
  LineReader reader(*file, start.offset);
  // The batch's strings are reused from batch to batch, so steady state allocates nothing per line.
  std::vector<std::string> slots(std::min<std::size_t>(limit, 4096));
  std::size_t count = 0;
  auto batch = [&] { return std::span<const std::string>(slots.data(), count); };
  std::string line;

  // Everything before offset is dealt with: accepted, dead-lettered or blank.
  std::uint64_t recorded = start.offset;
  bool saveWarned = false;
  // The first offset of a flush replaces the side file whole (so a kill can never leave an
  // empty one where there was none); after it the side file is held open and overwritten in
  // place per batch. Should it not open, every offset goes the slower way.
  std::optional<ResumeOffsetWriter> offsets;
  bool replaced = false;
  auto record = [&](std::uint64_t offset) {
    if (offset == recorded) return;
    auto r = offsets ? offsets->save(offset) : saveResumeOffset(workPath, offset);
    if (r && !offsets && !replaced) {
      replaced = true;
      if (auto w = ResumeOffsetWriter::open(workPath)) offsets.emplace(std::move(*w));
    }
    if (!r) {
      // The old offset stays: the next pass sends these batches again, but loses nothing.
      if (!saveWarned) plainlog::logf("WARNING: cannot record resume offset of %s: %s", workPath, r.error().text());
      saveWarned = true;
      return;
    }
    recorded = offset;
  };
  // A failure keeps the work file and its offset: the next pass resumes there, so an outage
  // costs no copy of the backlog.
  auto keep = [&](const Error& why) -> Expected<void> {
    file.reset();
    return fail(why);
  };
  auto deadLetter = [&](std::string_view text) -> bool {
    if (auto r = queues_.writeDeadLetter(text); !r) {
      plainlog::logf("ERROR: Failed to write dead letter: %s", r.error().text());
      return false;
    }
    return true;
  };

  std::optional<Error> stopped;  // why reading ended before the end of the file
  std::uint64_t stopOffset = 0;  // the first line not dealt with, when stopped
  for (;;) {
    const std::uint64_t lineStart = reader.offset();
    auto got = reader.next(line);
    if (!got) {
      plainlog::logf("scanner error (%s): %s", name, got.error().text());
      stopped = Error::unavailable("read " + workPath + " failed");
      stopOffset = lineStart;
      break;
    }
    if (*got == LineReader::Got::End) break;
    if (*got == LineReader::Got::TooLong) {
      plainlog::logf("scanner error (%s): %s", name,
                     fmt::format("line longer than {} bytes, moved to dead letter", kMaxQueueLineBytes));
    }
    const std::string_view t = *got == LineReader::Got::TooLong ? std::string_view(line) : trimSpace(line);
    if (t.empty()) continue;
    if (*got == LineReader::Got::TooLong || !IsValidJSON(t)) {
      if (*got != LineReader::Got::TooLong) {
        plainlog::logf("WARNING: Invalid JSON in %s, moving to dead letter: %s", name, t.substr(0, 100));
      }
      if (!deadLetter(t)) {
        // The line stays unread in the work file for the next pass.
        stopped = Error::unavailable("dead letter for " + workPath + " not written");
        stopOffset = lineStart;
        break;
      }
      if (count == 0) record(reader.offset());
      continue;
    }
    if (count == slots.size()) slots.emplace_back();
    slots[count++].assign(t);
    if (count >= limit) {
      if (auto r = upload_(ctx, batch()); !r) {
        plainlog::logf("uploadLogs error (%s, %d docs): %s", name, static_cast<int>(count), r.error().text());
        return keep(r.error());
      }
      plainlog::debugf("flush ok: sent %d docs", static_cast<int>(count));
      count = 0;
      record(reader.offset());
    }
  }
  if (count > 0) {
    if (auto r = upload_(ctx, batch()); !r) {
      plainlog::logf("uploadLogs error tail (%s, %d docs): %s", name, static_cast<int>(count), r.error().text());
      return keep(r.error());
    }
  }
  if (stopped) {
    record(stopOffset);
    return keep(*stopped);
  }
  record(reader.offset());
  file.reset();  // both closed before the delete
  offsets.reset();
  badOffsetWarned_.erase(workPath);
  // With its end recorded, the file stays until the next rotation: a writer outside the agent
  // whose queue file was opened before the rename may still append to it, and the next pass
  // sends what it adds instead of deleting it unread.
  if (recorded == reader.offset()) return {};
  // The work file goes first: a side file without its work file is harmless (the rotation
  // removes it before the next rename), a work file without its side file would be sent again.
  if (auto r = platform::removeFile(workPath); !r && !r.error().isNotFound()) return {};
  (void)removeResumeOffset(workPath);
  return {};
}

}  // namespace zarvo::pipeline
