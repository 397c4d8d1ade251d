// One channel as a poll sees it, whichever API reads it: its extent, and reads of the records
// past a bookmark, made into queue lines. A classic log is read as EVENTLOGRECORD buffers, a
// channel of the Event Log API as rendered XML; both give the same record numbers (the
// record's number in the log) and the same line keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/eventlog.h"

namespace zarvo::collectors {

// Events one read of a channel of the Event Log API asks for.
inline constexpr std::size_t kChannelEventsPerRead = 256;

struct ChannelExtent {
  std::uint64_t count = 0;
  std::uint64_t oldest = 0;
  std::uint64_t newest = 0;  // the last record's number; meaningless while count is 0
  std::optional<std::uint64_t> creationStamp;
};

enum class ReadOutcome {
  Records,     // records were read (possibly none past the bookmark)
  SeekFailed,  // the log could not be positioned past the bookmark
  EndOfLog,    // nothing lies past the reader's position
  Failed,      // any other failure
};

struct ChannelRead {
  ReadOutcome outcome = ReadOutcome::Failed;
  std::vector<std::string> lines;  // the records numbered above the bookmark, in log order
  std::uint64_t highest = 0;       // the highest number among them; 0 when none
  std::size_t unreadable = 0;      // events whose rendering could not be read
};

// Thread-safety: one task.
class ChannelReader {
 public:
  virtual ~ChannelReader() = default;
  virtual Expected<ChannelExtent> extent() = 0;
  // Reads from just past record `after` on.
  virtual ChannelRead readAfter(std::uint64_t after) = 0;
  // Reads on from where the reader stands (the oldest record on a fresh reader), keeping the
  // records numbered above `after`.
  virtual ChannelRead readOn(std::uint64_t after) = 0;
};

std::unique_ptr<ChannelReader> newClassicReader(std::unique_ptr<platform::EventLogChannel> log, std::string channel,
                                                std::string dataset);
std::unique_ptr<ChannelReader> newChannelReader(std::unique_ptr<platform::EventChannel> channel, std::string name,
                                                std::string dataset);

}  // namespace zarvo::collectors
