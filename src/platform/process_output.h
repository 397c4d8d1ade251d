// What a process runner does with the bytes of one output stream of its program: keep the first
// captureLimitBytes, or cut them into lines for ProcessSpec::onLine, and count them all. Shared by
// the POSIX and Windows runners, which differ only in how the bytes arrive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace zarvo::platform {

// Thread-safety: one thread, the runner's.
class OutputSink {
 public:
  OutputSink(OutputStream which, OutputMode mode, const ProcessSpec& spec, std::string& captured,
             std::uint64_t& counted)
      : which_(which), mode_(mode), spec_(spec), captured_(captured), counted_(counted) {}

  // The next bytes of the stream.
  void take(std::string_view data);
  // The end of the stream: a last line without "\n" is handed on.
  void finish();

 private:
  void emit(std::string_view line);

  OutputStream which_;
  OutputMode mode_;
  const ProcessSpec& spec_;
  std::string& captured_;
  std::uint64_t& counted_;
  std::string partial_;
  bool skipping_ = false;  // inside a line cut at the limit (cutLongLines)
};

}  // namespace zarvo::platform
