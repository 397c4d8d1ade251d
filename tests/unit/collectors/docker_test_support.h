// Shared by the Docker collector tests: the stand-in "docker" client (tests/fake_docker/docker)
// put first on PATH with a scenario, and a sink that keeps the records the collectors write.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collectors/docker/docker_cli.h"
#include "fakes/fake_clock.h"
#include "fakes/test_support.h"
#include "platform/build_info.h"
#include "platform/env.h"
#include "test_paths.h"

namespace zarvo::collectors::docker {

// Polls pred (bounded) for what real child processes do; false when it never held.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;  // real-time: child processes run on real time
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;  // real-time: as above
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // real-time: as above
  }
  return true;
}

// Thread-safety: any thread.
class RecordSink {
 public:
  void add(const nlohmann::json& r) {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    cv_.notify_all();
  }
  std::vector<nlohmann::json> all() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<nlohmann::json> withMessage(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : all()) {
      if (r.value("message", "") == message) out.push_back(r);
    }
    return out;
  }
  std::vector<nlohmann::json> ofDataset(const std::string& dataset) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : all()) {
      if (r.value("dataset", "") == dataset) out.push_back(r);
    }
    return out;
  }
  // Waits (bounded) until pred holds for the records so far.
  bool waitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(records_); });  // real-time: records come from child processes
  }
  bool waitForMessage(const std::string& message, std::size_t n = 1) const {
    return waitFor([&](const std::vector<nlohmann::json>& rs) {
      std::size_t c = 0;
      for (const auto& r : rs) c += r.value("message", "") == message ? 1 : 0;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::json> records_;
};

// The fake client first on PATH, answering from a scenario file, recording its argument lists.
class FakeDockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in is a script; the Windows runner starts only .exe programs.
    if (platform::buildOs() == "windows") GTEST_SKIP() << "the stand-in docker client runs on POSIX only";
    const std::string oldPath = platform::lookupEnv("PATH").value_or("");
    path_ = std::make_unique<testing::ScopedEnv>("PATH", std::string(ZARVO_FAKE_DOCKER_DIR) + ":" + oldPath);
    scenarioEnv_ = std::make_unique<testing::ScopedEnv>("FAKE_DOCKER_SCENARIO", dir.file("scenario.json"));
    logEnv_ = std::make_unique<testing::ScopedEnv>("FAKE_DOCKER_LOG", dir.file("calls.jsonl"));
    scenario({{"engine", "up"}});
    deps.clock = &clock;
    deps.runner = &runner;
    deps.tasks = &tasks;
    deps.enqueue = [this](const nlohmann::json& r) { sink.add(r); };
  }
  void TearDown() override { tasks.joinAll(); }

  void scenario(const nlohmann::json& doc) { testing::writeAll(dir.file("scenario.json"), doc.dump()); }

  // Every argument list the client was given, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir.file("calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return out;
  }
  std::vector<std::vector<std::string>> callsOf(const std::string& cmd) const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls()) {
      if (!c.empty() && c[0] == cmd) out.push_back(c);
    }
    return out;
  }

  testing::TempDir dir;
  testing::FakeClock clock;
  platform::SystemProcessRunner runner{clock};
  TaskRunner tasks;
  RecordSink sink;
  DockerDeps deps;

 private:
  std::unique_ptr<testing::ScopedEnv> path_, scenarioEnv_, logEnv_;
};

}  // namespace zarvo::collectors::docker
