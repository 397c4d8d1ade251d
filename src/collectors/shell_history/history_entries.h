// Shell history bytes as commands: the pure parser the collector runs on what it read.
//
// Forms understood:
//   - plain lines, one command each (bash, zsh without extended history, other shells);
//   - bash with HISTTIMEFORMAT set: a line "#<Unix seconds>" before a command gives its time;
//   - zsh extended history: ": <Unix seconds>:<elapsed>;<command>". A command of several lines is
//     written with a backslash at the end of every line but the last, and zsh "metafies" some
//     bytes (0x83 followed by the byte XOR 0x20), which is undone so that the text reads as typed.
// Lines end at "\n"; a "\r" before it is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::collectors {

// The longest line (or zsh command of several lines) taken as a command; a longer line is
// skipped whole.
inline constexpr std::size_t kMaxHistoryLineBytes = 64 * 1024;

struct HistoryCommand {
  std::string command;                   // white space around it removed; never empty
  std::optional<std::int64_t> startSec;  // when the shell says it ran, in Unix seconds
  bool operator==(const HistoryCommand&) const = default;
};

struct HistoryChunk {
  std::vector<HistoryCommand> commands;
  // The bytes dealt with, from the start: whole lines and the commands they make. What follows is
  // unfinished (see parseHistory) and is to be parsed again with what comes after it.
  std::size_t consumed = 0;
  std::size_t skippedLongLines = 0;  // complete lines over kMaxHistoryLineBytes, skipped
};

// Parses bytes that start at a line start. Left unconsumed at the end: a line without its "\n",
// a bash time line whose command has not been written yet, a zsh command whose last line read
// ends in a backslash. With final set (the writer is done with the file as it stands), those are
// taken as they are: the last line counts without its "\n", a time line without a command is
// dropped. A zsh command that grows past kMaxHistoryLineBytes ends there.
HistoryChunk parseHistory(std::string_view bytes, bool final);

}  // namespace zarvo::collectors
