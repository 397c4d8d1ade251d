// Scriptable stand-ins for the host probe and for execCmd, for the host facts and metrics tests.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"
#include "telemetry/exec_util.h"

namespace zarvo::testing {

// Thread-safety: any thread; set the fields before use.
class FakeHostProbe final : public platform::HostProbe {
 public:
  Expected<std::string> hostName() override {
    std::lock_guard lock(mu_);
    ++hostNameCalls;
    return name;
  }
  Expected<std::vector<platform::NetworkInterface>> interfaces() override {
    std::lock_guard lock(mu_);
    return list;
  }
  Expected<platform::MemoryStats> memoryStats() override { return memory; }
  int processId() override { return pid; }
  Expected<platform::ProcessUsage> processUsage() override { return usage; }
  Expected<std::uint64_t> freeDiskBytes(const std::string& dir) override {
    std::lock_guard lock(mu_);
    diskDirs.push_back(dir);
    return diskFree;
  }

  Expected<std::string> name = std::string("fake-host");
  Expected<std::vector<platform::NetworkInterface>> list = std::vector<platform::NetworkInterface>{};
  Expected<platform::MemoryStats> memory = platform::MemoryStats{};
  int pid = 4242;
  // Unsupported by default, as on POSIX, where the metrics run /bin/ps and /bin/df.
  Expected<platform::ProcessUsage> usage = fail(Error::unsupported("process usage"));
  Expected<std::uint64_t> diskFree = fail(Error::unsupported("free disk space"));
  std::vector<std::string> diskDirs;
  int hostNameCalls = 0;

 private:
  std::mutex mu_;
};

// execCmd with scripted answers per command line ("program arg1 arg2"); an unscripted command
// fails as a program that is not there. Records every call.
// Thread-safety: any thread; script before use.
class FakeExec {
 public:
  void answer(const std::string& commandLine, std::string text, bool ok = true) {
    std::lock_guard lock(mu_);
    answers_[commandLine] = {std::move(text), ok ? std::nullopt : std::optional<Error>(Error::unavailable("exit status 1"))};
  }
  void clear() {
    std::lock_guard lock(mu_);
    answers_.clear();
    calls_.clear();
  }
  telemetry::ExecCmdFn fn() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      std::lock_guard lock(mu_);
      calls_.push_back(line);
      auto it = answers_.find(line);
      if (it == answers_.end()) {
        return telemetry::CommandOutput{"", Error::notFound("fork/exec " + program + ": no such file or directory")};
      }
      return it->second;
    };
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, telemetry::CommandOutput> answers_;
  std::vector<std::string> calls_;
};

}  // namespace zarvo::testing
