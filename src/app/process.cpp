#include "app/process.h"

#include "control/enrollment.h"
#include "core/env.h"
#include "core/log.h"
#include "core/product.h"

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

// TODO(host-facts): replaced by the host facts of telemetry (a fresh collectSystemInfo and the
// operating system's host name) once they exist; until then only the version is known.
EnrollmentHostFacts standInHostFacts() {
  EnrollmentHostFacts f;
  f.agentVersion = Getenv("ZARVO_AGENT_VERSION", product::kReleaseVersion);
  return f;
}
std::string standInHostname() { return {}; }

platform::HttpClientConfig httpClientConfig(platform::HttpClientSide side, const std::string& apiUrl,
                                            const std::string& caFile, const std::string& clientCert,
                                            const std::string& clientKey, Clock& clock) {
  platform::HttpClientConfig c;
  c.side = side;
  c.baseUrl = apiUrl;
  c.caFile = caFile;
  c.clientCert = clientCert;
  c.clientKey = clientKey;
  c.clock = &clock;
  return c;
}

}  // namespace

std::unique_ptr<Process> Process::initialise(Clock& clock) {
  std::unique_ptr<Process> p(new Process(clock));
  p->collector_ = readCollectorSettings();
  {
    const CollectorSettings& c = p->collector_;
    auto config = httpClientConfig(platform::HttpClientSide::Collector, c.apiUrl, c.caFile, c.clientCert,
                                   c.clientKey, clock);
    config.caDir = Getenv("ZARVO_CA_DIR", "");
    p->collectorHttp_ = platform::newHTTPClient(config);
  }
  KeySources keySources;
  keySources.hostname = standInHostname;
  p->credentials_ = std::make_unique<AgentCredentials>(std::move(keySources));
  CoreInitSteps steps;
  steps.buildAgentHttpClient = [&p, &clock](const CoreSettings& s) {
    p->agentHttp_ = platform::newHTTPClient(
        httpClientConfig(platform::HttpClientSide::Agent, s.apiUrl, s.caFile, s.clientCert, s.clientKey, clock));
  };
  steps.loadApiKey = [&p](const CoreSettings& s) { p->apiKey_.set(p->credentials_->loadAgentToken(s.agentIdFile)); };
  p->core_ = readCoreSettings(steps, clock);
  ErrorReporterDeps reports;
  reports.http = p->agentHttp_.get();
  reports.clock = &clock;
  reports.apiUrl = p->core_.apiUrl;
  reports.agentIdFile = p->core_.agentIdFile;
  reports.apiKey = &p->apiKey_;
  reports.hostname = standInHostname;
  p->errorReporter_ = std::make_unique<ErrorReporter>(std::move(reports));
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
    apiKey_.set(credentials_->loadAgentToken(core_.agentIdFile));
    return apiKey_.get();
  };
  s.ensureAgentRegistered = [this](const Context& ctx) {
    EnrollmentDeps d;
    d.http = agentHttp_.get();
    d.apiUrl = core_.apiUrl;
    d.agentIdFile = core_.agentIdFile;
    d.apiKey = &apiKey_;
    d.credentials = credentials_.get();
    d.hostFacts = standInHostFacts;
    return ensureAgentRegistered(ctx, d);
  };
  s.reportPanic = [this](const std::string& type, const std::string& text) {
    errorReporter_->reportAgentError(type, text);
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
