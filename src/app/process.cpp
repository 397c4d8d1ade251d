#include "app/process.h"

#include "core/env.h"
#include "core/log.h"

namespace zarvo::app {

namespace {

// TODO(queue): replaced by the queue files of the event pipeline. Until then nothing is
// rotated, so nothing queued is touched.
class InertQueueStore final : public QueueStore {
 public:
  InertQueueStore(std::vector<std::string> paths, std::string docker)
      : paths_(std::move(paths)), docker_(std::move(docker)) {}
  std::vector<std::string> queuePaths() const override { return paths_; }
  std::string dockerQueuePath() const override { return docker_; }
  Expected<std::vector<std::string>> rotateAllQueues() override { return std::vector<std::string>{}; }
  Expected<void> appendFileToQueue(const std::string&) override {
    return fail(Error::notImplementedOnPlatform("queue append"));
  }
  Expected<void> appendLines(const std::vector<std::string>&) override {
    return fail(Error::notImplementedOnPlatform("queue append"));
  }

 private:
  std::vector<std::string> paths_;
  std::string docker_;
};

// TODO(supervisor): replaced by the collector supervisor.
class InertCollectorHook final : public CollectorHook {
 public:
  void install(const Context&) override {}
  void stopDocker() override {}
};

// TODO(credentials): replaced by the key lookup (key file, then the environment).
std::string lookUpApiKey() {
  for (const char* name : {"ZARVO_API_KEY", "AGENT_TOKEN", "API_KEY", "TRELLVOX_API_KEY"}) {
    std::string v = Getenv(name, "");
    if (!v.empty()) return v;
  }
  return {};
}

}  // namespace

std::unique_ptr<Process> Process::initialise(Clock& clock) {
  std::unique_ptr<Process> p(new Process(clock));
  p->collector_ = readCollectorSettings();
  CoreInitSteps steps;
  steps.loadApiKey = [&p](const CoreSettings&) { p->apiKey_.set(lookUpApiKey()); };
  p->core_ = readCoreSettings(steps, clock);
  p->queues_ = std::make_unique<InertQueueStore>(p->core_.queuePaths, p->core_.dockerQueue);
  p->collectors_ = std::make_unique<InertCollectorHook>();
  return p;
}

AgentServices Process::agentServices() {
  AgentServices s;
  s.clock = &clock_;
  s.tasks = &tasks_;
  s.queues = queues_.get();
  s.collectors = collectors_.get();
  s.currentAgentId = &agentId_;
  s.loadApiKey = [this] {
    apiKey_.set(lookUpApiKey());
    return apiKey_.get();
  };
  // TODO(enrollment): replaced by the enrollment exchange.
  s.ensureAgentRegistered = [](const Context&) -> Expected<std::string> {
    return fail(Error::notImplementedOnPlatform("enrollment"));
  };
  // TODO(upload): replaced by the queue flush worker.
  s.flush = [](const Context&, const std::string&, const std::string&, std::int64_t) -> Expected<void> {
    return fail(Error::notImplementedOnPlatform("queue flush"));
  };
  // TODO(missions): replaced by the mission configuration; until then no configuration is held.
  s.shouldCollectLogs = [] { return false; };
  s.hasMissionConfig = [] { return false; };
  s.watchSignals = [] { return platform::watchShutdownSignals(); };
  return s;
}

}  // namespace zarvo::app
