#include "app/process.h"

#include <cstdio>

#include "app/windows_collectors.h"
#include "control/config_fetch.h"
#include "control/enrollment.h"
#include "core/env.h"
#include "core/log.h"
#include "core/product.h"

namespace zarvo::app {

namespace {

// TODO(collectors): each kind's start operation comes with its collector; until then a start
// succeeds without starting anything, so the supervisor's bookkeeping and lines are the real ones.
CollectorKinds collectorKinds(Missions& m) {
  CollectorKinds k = standardCollectorKinds();
  k.docker.gate = [&m] { return m.isDockerCollectionEnabled(); };
  k.shell.gate = [&m] { return m.isShellCollectionEnabled(); };
  k.eventLog.gate = [&m] { return m.isEventLogEnabled(); };
  k.inventory.gate = [&m] { return m.isWindowsInventoryEnabled(); };
  k.vulnerability.gate = [&m] { return m.isWindowsVulnerabilityEnabled(); };
  for (auto* kind : {&k.docker, &k.shell, &k.eventLog, &k.inventory, &k.vulnerability}) {
    kind->start = [](const Context&) { return CollectorStart::started({}); };
  }
  return k;
}

bool writeStdout(const std::string& line) {
  const bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  return std::fflush(stdout) == 0 && ok;
}

// The enrollment request's host facts: a fresh collection each time.
EnrollmentHostFacts enrollmentHostFacts(const telemetry::HostFacts& facts) {
  const telemetry::SysInfo s = facts.collectSystemInfo();
  return EnrollmentHostFacts{s.AgentVersion, s.Hostname, s.IP, s.MAC, s.OSName, s.OSVersion};
}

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
  p->collectorQueue_ = std::make_unique<pipeline::CollectorQueue>(p->collector_);
  p->structuredLog_ = std::make_unique<StructuredLog>(
      p->collector_.forwardInternalLogs,
      [q = p->collectorQueue_.get()](const std::string& line) { (void)q->appendLinesToQueue({line}); }, writeStdout);
  {
    const CollectorSettings& c = p->collector_;
    auto config = httpClientConfig(platform::HttpClientSide::Collector, c.apiUrl, c.caFile, c.clientCert,
                                   c.clientKey, clock);
    config.caDir = Getenv("ZARVO_CA_DIR", "");
    p->collectorHttp_ = platform::newHTTPClient(config);
  }
  p->processRunner_ = std::make_unique<platform::SystemProcessRunner>(clock);
  p->hostFacts_ = std::make_unique<telemetry::HostFacts>(
      telemetry::HostFactSources{&p->hostProbe_, telemetry::execCmdWith(*p->processRunner_)});
  // The host name as the operating system reports it, empty when it cannot be had.
  auto hostname = [probe = &p->hostProbe_] { return probe->hostName().value_or(std::string()); };
  KeySources keySources;
  keySources.hostname = hostname;
  p->credentials_ = std::make_unique<AgentCredentials>(std::move(keySources));
  CoreInitSteps steps;
  steps.buildAgentHttpClient = [&p, &clock](const CoreSettings& s) {
    p->agentHttp_ = platform::newHTTPClient(
        httpClientConfig(platform::HttpClientSide::Agent, s.apiUrl, s.caFile, s.clientCert, s.clientKey, clock));
  };
  steps.loadApiKey = [&p](const CoreSettings& s) { p->apiKey_.set(p->credentials_->loadAgentToken(s.agentIdFile)); };
  steps.buildUploadBreaker = [&p, &clock](const CoreSettings&) {
    p->uploadBreaker_ = std::make_unique<CircuitBreaker>(uploadBreakerSettings(), clock);
  };
  p->core_ = readCoreSettings(steps, clock);
  ErrorReporterDeps reports;
  reports.http = p->agentHttp_.get();
  reports.clock = &clock;
  reports.apiUrl = p->core_.apiUrl;
  reports.agentIdFile = p->core_.agentIdFile;
  reports.apiKey = &p->apiKey_;
  reports.hostname = hostname;
  p->errorReporter_ = std::make_unique<ErrorReporter>(std::move(reports));
  p->queues_ = std::make_unique<pipeline::FileQueueStore>(p->core_, clock);

  pipeline::UploadDeps up;
  up.http = p->agentHttp_.get();
  up.apiUrl = p->core_.apiUrl;
  up.clock = &clock;
  up.breaker = p->uploadBreaker_.get();
  up.apiKey = &p->apiKey_;
  up.agentId = &p->agentId_;
  up.agentIdFile = p->core_.agentIdFile;
  up.hostFacts = [facts = p->hostFacts_.get()] {
    const telemetry::SysInfo& s = facts->getCachedSysInfo();
    return std::optional<pipeline::UploadHostFacts>(pipeline::UploadHostFacts{s.Hostname, s.IP});
  };
  up.deadLetter = [q = p->queues_.get()](std::string_view line) { return q->writeDeadLetter(line); };
  up.addSent = [w = &p->sentEvents_](std::int64_t n) { w->add(n); };
  up.addFailed = [w = &p->failedEvents_](std::int64_t n) { w->add(n); };
  up.uploadErrors = &p->uploadErrors_;
  p->uploader_ = std::make_unique<pipeline::Uploader>(std::move(up));
  p->flushWorker_ = std::make_unique<pipeline::QueueFlushWorker>(
      *p->queues_, [u = p->uploader_.get()](const Context& ctx, std::span<const std::string> batch) {
        return u->uploadLogs(ctx, batch, true);
      });
  CollectorKinds kinds = collectorKinds(p->missions_);
  plugWindowsCollectors(kinds, {&p->missions_, &clock, &p->tasks_,
                                [q = p->collectorQueue_.get()](const std::vector<std::string>& lines) {
                                  (void)q->appendLinesToQueue(lines);
                                }});
  p->supervisor_ = std::make_unique<CollectorSupervisor>(std::move(kinds));
  return p;
}

AgentServices Process::agentServices() {
  AgentServices s;
  s.clock = &clock_;
  s.tasks = &tasks_;
  s.queues = queues_.get();
  s.collectors = supervisor_.get();
  s.initStructuredLogging = [this] { structuredLog_->InitStructuredLogging(); };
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
    d.hostFacts = [this] { return enrollmentHostFacts(*hostFacts_); };
    return ensureAgentRegistered(ctx, d);
  };
  s.reportPanic = [this](const std::string& type, const std::string& text) {
    errorReporter_->reportAgentError(type, text);
  };
  s.flush = [this](const Context& ctx, const std::string& path, const std::string& name, std::int64_t batch) {
    return flushWorker_->flush(ctx, path, name, batch);
  };
  s.shouldCollectLogs = [this] { return missions_.shouldCollectLogs(); };
  s.hasMissionConfig = [this] { return missions_.hasConfig(); };
  s.namedTasks.push_back({"configSyncLoop", [this](const Context& ctx, const std::string&) {
                            configSyncLoop(ctx, clock_, core_.configSyncInterval, [this, ctx] { return syncMissions(ctx); });
                          }});
  s.watchSignals = [] { return platform::watchShutdownSignals(); };
  return s;
}

Expected<void> Process::syncMissions(const Context& ctx) {
  return syncAgentConfig(
      missions_, [this, &ctx] { return getAgentConfig(ctx, *agentHttp_, core_.apiUrl, apiKey_.get()); },
      [this] { supervisor_->reconcile(); });
}

}  // namespace zarvo::app
