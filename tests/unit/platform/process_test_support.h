// Helpers of the process-runner tests: the child program (child_program.cpp, built beside the
// test executable) and a run on its own thread. The two functions that need the OS are defined
// in posix/process_test.cpp and win32/process_test.cpp.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace zarvo::testing {

// The child program's path: zarvo_test_child beside the test executable.
std::string childProgram();

// Whether the process with this id has ended (or is a zombie nobody waits for), waiting a little
// (bounded) for a kill to land.
bool processGone(std::int64_t pid);

inline platform::ProcessSpec child(std::vector<std::string> steps) {
  platform::ProcessSpec s;
  s.program = childProgram();
  s.args = std::move(steps);
  return s;
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The arguments the child's "args" step printed, after the first `skip` bytes of the output.
inline std::vector<std::string> printedArgs(const std::string& text, std::size_t skip = 0) {
  std::vector<std::string> out;
  std::size_t start = skip;
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
    out.push_back(text.substr(start, nul - start));
  }
  return out;
}

// A run on its own thread, for tests that act on it while the child lives. The child prints
// "ready" on standard output once it is set up; the run's lines are streamed.
class BackgroundRun {
 public:
  BackgroundRun(platform::ProcessRunner& runner, const Context& ctx, platform::ProcessSpec spec) {
    spec.stdoutMode = platform::OutputMode::Lines;
    spec.onLine = [this](platform::OutputStream, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      if (line == "ready" && !readySet_) {
        readySet_ = true;
        ready_.set_value();
      }
    };
    future_ = std::async(std::launch::async, [&runner, ctx, spec] { return runner.run(ctx, spec); });
  }
  // Waits (bounded) for the child's "ready" line.
  bool waitReady() {
    return ready_.get_future().wait_for(kChildWait) == std::future_status::ready;  // real-time: a real child
  }
  platform::ProcessResult result() {
    EXPECT_EQ(future_.wait_for(kChildWait), std::future_status::ready);  // real-time: a real child
    return future_.get();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Generous: a child start under Wine takes about 0.2 s, more on a busy machine.
  static constexpr std::chrono::seconds kChildWait{20};
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool readySet_ = false;
  std::promise<void> ready_;
  std::future<platform::ProcessResult> future_;
};

}  // namespace zarvo::testing
