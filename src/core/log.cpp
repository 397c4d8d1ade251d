/*
 * Serialises every log line through one mutex that also guards the output choice, the sink and the
 * capture hook. write escapes the message first, then takes the lock. A capture gets the bare
 * line; otherwise the timestamp prefix and newline are added, and the line goes to the sink if one
 * is set, else to stdout or stderr.
 */
#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/clock.h"
#include "core/control_text.h"
#include "core/time_text.h"

namespace zarvo::plainlog {

namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
Output gOutput = Output::Stderr;
std::function<void(const std::string&)>& capture() {
  static std::function<void(const std::string&)> fn;
  return fn;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> fn;
  return fn;
}

}  // namespace

void setOutput(Output out) {
  std::lock_guard lock(logMutex());
  gOutput = out;
}

void setSink(std::function<void(std::string_view line)> fn) {
  std::lock_guard lock(logMutex());
  sink() = std::move(fn);
}

void setCaptureForTest(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(logMutex());
  capture() = std::move(fn);
}

void write(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Values in a line may come from the backend, a container or a file: whatever they hold, the
  // message stays one line and cannot drive a terminal.
  const std::string line = escapeControlCharacters(message);
  std::lock_guard lock(logMutex());
  // Capture takes precedence over a sink, and gets no prefix or newline.
  if (capture()) {
    capture()(line);
    return;
  }
  std::string out = formatLogPrefix(realClock().wallNow());
  out += line;
  out += '\n';
  if (sink()) {
    sink()(out);
    return;
  }
  std::FILE* f = gOutput == Output::Stdout ? stdout : stderr;
  std::fwrite(out.data(), 1, out.size(), f);
  // Flushed after each line, so lines already written are not lost if the process ends abruptly.
  std::fflush(f);
}

void fatal(std::string_view message) {
  write(message);
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no atexit handlers or destructors, which is why both streams are flushed first.
  std::_Exit(1);
}

}  // namespace zarvo::plainlog
