// The plain log: one line per message, each prefixed with the local "YYYY/MM/DD HH:MM:SS ",
// on standard error (standard output when ZARVO_LOG_STDOUT is "1" at agent start; a file in
// the data folder in service mode).
//
// Message texts are the system's own and carry their level ("INFO: ", "WARNING: ", "ERROR: ")
// in the text where they have one. Never log a secret: keys and tokens appear only as lengths.
// Control characters in a message (from the values formatted into it) are written as escapes
// (see escapeControlCharacters), so each message is exactly one line.
#pragma once

#include <fmt/printf.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace zarvo::plainlog {

enum class Output { Stderr, Stdout };

void setOutput(Output out);
// Sends every whole line (prefix and "\n" included) to fn instead of the stream; an empty fn
// restores the stream. fn runs under the log's lock, one line at a time. For service mode,
// where standard error goes nowhere.
void setSink(std::function<void(std::string_view line)> fn);
// Sends every line (without the prefix) to fn instead of the stream; an empty fn restores the
// stream. For tests.
void setCaptureForTest(std::function<void(const std::string&)> fn);

// Writes one line (one trailing line feed is dropped, any other is escaped). Thread-safety: any
// thread; lines never interleave.
void write(std::string_view message);

template <typename... Args>
void logf(const char* format, const Args&... args) {
  write(fmt::sprintf(format, args...));
}

// Written only while the debug switch is on; formatting is skipped otherwise.
template <typename... Args>
void debugf(const char* format, const Args&... args) {
  if (debugEnabled()) write(fmt::sprintf(format, args...));
}

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf(const char* format, const Args&... args) {
  fatal(fmt::sprintf(format, args...));
}

}  // namespace zarvo::plainlog
