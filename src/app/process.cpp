/*
 * Builds the process-wide objects in a fixed order and hands runAgent its services. initialise
 * reads the collector settings first, so the collector queue, structured log and collector HTTP
 * client exist before readCoreSettings runs the steps that build the agent HTTP client, load the
 * API key and create the upload breaker. The error reporter, queues, uploader, flush worker,
 * collector supervisor and then the control channel are built over those objects. The services and
 * channel dependencies are lambdas over this Process, so it must outlive every task they start.
 * The executor and playbook engine appear only when runAgent calls buildAutomation; until then the
 * channel's remote work goes to deferredRemoteWork_, which drops it.
 */
#include "app/process.h"

#include <cstdio>

#include "app/host_collectors.h"
#include "app/windows_collectors.h"
#include "automation/host_policy.h"
#include "control/config_fetch.h"
#include "control/enrollment.h"
#include "core/env.h"
#include "core/log.h"
#include "core/product.h"
#include "operator/windows_service.h"
#include "platform/self_update.h"
#include "platform/service_control.h"
#include "telemetry/system_inventory.h"

namespace zarvo::app {

namespace {

// The five kinds with their gates, and the start operations of the shell history and Docker
// collectors; plugWindowsCollectors adds the three Windows kinds' start operations.
CollectorKinds collectorKinds(Missions& m, const ShellCollectorDeps& shell, const collectors::docker::DockerDeps& docker) {
  // Each gate asks the mission store every time it is called, so a config sync changes what runs
  // without rebuilding the kinds; the gates hold m by reference, so the Missions must outlive the
  // supervisor.
  CollectorKinds k = standardCollectorKinds();
  k.docker.gate = [&m] { return m.isDockerCollectionEnabled(); };
  k.shell.gate = [&m] { return m.isShellCollectionEnabled(); };
  k.eventLog.gate = [&m] { return m.isEventLogEnabled(); };
  k.inventory.gate = [&m] { return m.isWindowsInventoryEnabled(); };
  k.vulnerability.gate = [&m] { return m.isWindowsVulnerabilityEnabled(); };
  k.docker.start = dockerCollectorStart(docker);
  k.shell.start = shellCollectorStart(shell);
  return k;
}

// The structured log's console writer: true only when every byte was written and the flush
// succeeded; fflush is evaluated first in the &&, so it runs even after a short write.
bool writeStdout(const std::string& line) {
  const bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  return std::fflush(stdout) == 0 && ok;
}

// The enrollment request's host facts: a fresh collection each time.
EnrollmentHostFacts enrollmentHostFacts(const telemetry::HostFacts& facts) {
  // Unlike the uploader's cached host facts, each enrollment attempt collects them afresh.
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
  // The config keeps only a pointer to the clock, so the Clock must outlive the client.
  c.clock = &clock;
  return c;
}

}  // namespace

std::unique_ptr<Process> Process::initialise(Clock& clock) {
  std::unique_ptr<Process> p(new Process(clock));
  // Read first: the collector queue, the structured log's forwarding setting and the collector
  // HTTP client all come from these settings.
  p->collector_ = readCollectorSettings();
  p->collectorQueue_ = std::make_unique<pipeline::CollectorQueue>(p->collector_);
  // Forwarded internal log lines each go into the collector queue as a one-line append; the queue
  // is held by raw pointer, which holds because collectorQueue_ is declared before structuredLog_
  // and so is destroyed after it.
  p->structuredLog_ = std::make_unique<StructuredLog>(
      p->collector_.forwardInternalLogs,
      [q = p->collectorQueue_.get()](const std::string& line) { (void)q->appendLinesToQueue({line}); }, writeStdout);
  {
    const CollectorSettings& c = p->collector_;
    auto config = httpClientConfig(platform::HttpClientSide::Collector, c.apiUrl, c.caFile, c.clientCert,
                                   c.clientKey, clock);
    // Only the collector client gets the extra CA folder from ZARVO_CA_DIR (empty when unset); the
    // agent client built in the steps below is given none.
    config.caDir = Getenv("ZARVO_CA_DIR", "");
    p->collectorHttp_ = platform::newHTTPClient(config);
  }
  p->processRunner_ = std::make_unique<platform::SystemProcessRunner>(clock);
  // Host facts read from hostProbe_ and run their commands through processRunner_, which is why
  // the runner is built first.
  p->hostFacts_ = std::make_unique<telemetry::HostFacts>(
      telemetry::HostFactSources{&p->hostProbe_, telemetry::execCmdWith(*p->processRunner_)});
  // The host name as the operating system reports it, empty when it cannot be had.
  auto hostname = [probe = &p->hostProbe_] { return probe->hostName().value_or(std::string()); };
  KeySources keySources;
  keySources.hostname = hostname;
  p->credentials_ = std::make_unique<AgentCredentials>(std::move(keySources));
  // readCoreSettings calls these steps while it reads the core settings; they capture the local p
  // and clock by reference, so they are usable only during that call.
  CoreInitSteps steps;
  steps.buildAgentHttpClient = [&p, &clock](const CoreSettings& s) {
    p->agentHttp_ = platform::newHTTPClient(
        httpClientConfig(platform::HttpClientSide::Agent, s.apiUrl, s.caFile, s.clientCert, s.clientKey, clock));
  };
  // The token read from the agent id file goes into apiKey_, which the error reporter, uploader,
  // enrollment and channel read through their pointers.
  steps.loadApiKey = [&p](const CoreSettings& s) { p->apiKey_.set(p->credentials_->loadAgentToken(s.agentIdFile)); };
  steps.buildUploadBreaker = [&p, &clock](const CoreSettings&) {
    p->uploadBreaker_ = std::make_unique<CircuitBreaker>(uploadBreakerSettings(), clock);
  };
  // Everything below uses agentHttp_, apiKey_ and uploadBreaker_ as the steps above left them.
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
  // The upload path sends only the host name and IP, taken from the cached system info, so an
  // upload does not collect host facts anew.
  up.hostFacts = [facts = p->hostFacts_.get()] {
    const telemetry::SysInfo& s = facts->getCachedSysInfo();
    return std::optional<pipeline::UploadHostFacts>(pipeline::UploadHostFacts{s.Hostname, s.IP});
  };
  up.deadLetter = [q = p->queues_.get()](std::string_view line) { return q->writeDeadLetter(line); };
  // Sent and failed counts feed the sliding windows that the heartbeat's extended metrics read.
  up.addSent = [w = &p->sentEvents_](std::int64_t n) { w->add(n); };
  up.addFailed = [w = &p->failedEvents_](std::int64_t n) { w->add(n); };
  up.uploadErrors = &p->uploadErrors_;
  p->uploader_ = std::make_unique<pipeline::Uploader>(std::move(up));
  // Each batch the flush worker takes from the queues goes to uploadLogs; the raw uploader pointer
  // holds because uploader_ is declared before flushWorker_.
  p->flushWorker_ = std::make_unique<pipeline::QueueFlushWorker>(
      *p->queues_, [u = p->uploader_.get()](const Context& ctx, std::span<const std::string> batch) {
        return u->uploadLogs(ctx, batch, true);
      });
  const ShellCollectorDeps shell{&p->missions_, &clock, &p->tasks_, p->queues_.get()};
  collectors::docker::DockerDeps docker;
  docker.clock = &clock;
  docker.runner = p->processRunner_.get();
  docker.tasks = &p->tasks_;
  docker.enqueue = [q = p->collectorQueue_.get()](const nlohmann::json& record) { q->dockerEnqueue(record); };
  // The Windows kinds are plugged after the standard ones, so their start operations replace the
  // ones standardCollectorKinds gave; their lines go to the collector queue.
  CollectorKinds kinds = collectorKinds(p->missions_, shell, docker);
  plugWindowsCollectors(kinds, {&p->missions_, &clock, &p->tasks_,
                                [q = p->collectorQueue_.get()](const std::vector<std::string>& lines) {
                                  (void)q->appendLinesToQueue(lines);
                                }});
  // The supervisor owns the kinds from here; syncMissions calls its reconcile after each
  // configuration sync.
  p->supervisor_ = std::make_unique<CollectorSupervisor>(std::move(kinds));
  // Last, because the channel and its actions need core_, credentials_, hostFacts_, processRunner_
  // and agentHttp_ to exist.
  p->wireControlChannel();
  return p;
}

AgentServices Process::agentServices() {
  AgentServices s;
  s.clock = &clock_;
  s.tasks = &tasks_;
  s.queues = queues_.get();
  s.collectors = supervisor_.get();
  s.initStructuredLogging = [this] { structuredLog_->InitStructuredLogging(); };
  // The host policy file is read at each call; deferredRemoteWork_ is set only at the end, so the
  // channel forwards work only once the executor, engine and adapter all exist.
  s.buildAutomation = [this](AuditSink audit, const Context& runCtx) {
    // The host owner's policy, read once; a broken file is said once and closes remote work.
    const automation::HostPolicyState host = automation::loadHostPolicy(automation::hostPolicyPath());
    plainlog::write(automation::hostPolicyLogLine(host));
    automation::ExecutorOptions options;
    options.gate = automation::remoteCommandGate(host);
    // Read at each call, so the current API key and the enrollment token in the environment are
    // what the executor treats as its own secrets.
    options.ownSecrets = [this] {
      return std::vector<std::string>{apiKey_.get(), Getenv("ZARVO_ENROLLMENT_TOKEN", "")};
    };
    executor_ = automation::NewExecutor(automation::commandPolicyFor(host), audit, *processRunner_, clock_,
                                        std::move(options));
    playbookEngine_ = automation::NewPlaybookEngine(*executor_, audit, clock_, automation::playbookGate(host));
    remoteWork_ = std::make_unique<RemoteWorkAdapter>(*executor_, *playbookEngine_, runCtx);
    deferredRemoteWork_.set(remoteWork_.get());
  };
  s.currentAgentId = &agentId_;
  // Reloads the token from the agent id file into apiKey_ and returns what apiKey_ now holds.
  s.loadApiKey = [this] {
    apiKey_.set(credentials_->loadAgentToken(core_.agentIdFile));
    return apiKey_.get();
  };
  // Enrollment dependencies are assembled per call; on success the identifier and key reach
  // agentId_ and apiKey_ through these pointers and credentials_.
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
  s.namedTasks.push_back({"heartbeatLoop", [this](const Context& ctx, const std::string& agentId) {
                            heartbeat_->heartbeatLoop(ctx, agentId);
                          }});
  s.namedTasks.push_back({"metricsLoop", [this](const Context& ctx, const std::string& agentId) {
                            telemetry::MetricsLoopDeps d;
                            d.channel = channel_.get();
                            d.clock = &clock_;
                            // The first configured queue path, or an empty path when none is
                            // configured.
                            d.primaryQueue = core_.queuePaths.empty() ? std::string() : core_.queuePaths.front();
                            d.systemMetrics = [this] {
                              return telemetry::getSystemMetrics(telemetry::execCmdWith(*processRunner_),
                                                                 hostProbe_.processId(), &hostProbe_);
                            };
                            d.uploadErrors = &uploadErrors_;
                            d.report = [this](const std::string& type, const std::string& text) {
                              errorReporter_->reportAgentError(type, text);
                            };
                            d.interval = core_.metricsInterval;
                            telemetry::MetricsLoop(std::move(d)).metricsLoop(ctx, agentId);
                          }});
  s.namedTasks.push_back({"inventoryLoop", [this](const Context& ctx, const std::string& agentId) {
                            // Inventory goes through the collector HTTP client and the collector
                            // API URL, fetching the token at each use.
                            telemetry::runInventoryTask(ctx, clock_, *processRunner_, *collectorHttp_, collector_.apiUrl,
                                                        [this] { return credentials_->getAgentToken(); }, agentId);
                          }});
  s.namedTasks.push_back({"configSyncLoop", [this](const Context& ctx, const std::string&) {
                            // ctx is copied into the sync callback, so each sync runs under the
                            // loop's own context.
                            configSyncLoop(ctx, clock_, core_.configSyncInterval, [this, ctx] { return syncMissions(ctx); });
                          }});
  s.namedTasks.push_back({"websocketLoop", [this](const Context& ctx, const std::string& agentId) {
                            // Updates arrive on the channel: say once how they are checked.
                            control::logUpdateSigning(autoUpdater_->signing());
                            channel_->websocketLoop(ctx, agentId);
                          }});
  s.watchSignals = [] { return platform::watchShutdownSignals(); };
  return s;
}

void Process::wireControlChannel() {
  // The channel trusts the core CA file plus the ZARVO_CA_DIR folder.
  wsDialer_ = platform::newWebSocketDialer(clock_, platform::webSocketRoots(core_.caFile, Getenv("ZARVO_CA_DIR", "")));
  control::WebSocketChannelDeps d;
  d.clock = &clock_;
  d.dialer = wsDialer_.get();
  d.apiKey = &apiKey_;
  d.agentId = &agentId_;
  d.apiUrl = core_.apiUrl;
  d.wsBaseUrl = core_.wsBaseUrl;
  d.loadAgentToken = [this] { return credentials_->loadAgentToken(core_.agentIdFile); };
  // A "config_updated" message syncs under the background context, not the caller's.
  d.syncAgentConfig = [this] { return syncMissions(Context::background()); };
  d.isRemoteCommandsEnabled = [this] { return missions_.isRemoteCommandsEnabled(); };
  d.reportAgentError = [this](const std::string& type, const std::string& text) {
    errorReporter_->reportAgentError(type, text);
  };
  // The deferred wrapper, not the adapter, so the channel can be built before automation exists.
  d.remote = &deferredRemoteWork_;
  // The channel and its actions refer to each other: the actions send through the channel, and
  // the channel gets them before its loop starts.
  channel_ = std::make_unique<control::WebSocketChannel>(std::move(d));

  control::HeartbeatDeps hb;
  hb.channel = channel_.get();
  hb.clock = &clock_;
  hb.systemInfo = [this] { return hostFacts_->collectSystemInfo(); };
  hb.extendedMetrics = [this] {
    telemetry::MetricsSources m;
    m.execCmd = telemetry::execCmdWith(*processRunner_);
    m.processId = hostProbe_.processId();
    m.host = &hostProbe_;
    m.queuePaths = core_.queuePaths;
    m.clock = &clock_;
    m.startMono = core_.startMono;
    // The number of missions in the current core document; 0 before any document has been
    // received.
    m.activeMissions = [this]() -> std::int64_t {
      auto doc = missions_.core().get();
      return doc ? static_cast<std::int64_t>(doc->Missions.size()) : 0;
    };
    m.sent = &sentEvents_;
    m.failed = &failedEvents_;
    return telemetry::collectExtendedMetrics(m);
  };
  hb.interval = core_.heartbeatInterval;
  heartbeat_ = std::make_unique<control::Heartbeat>(std::move(hb));

  control::AutoUpdateDeps up;
  up.http = agentHttp_.get();
  // A mirror gets the roots the control channel trusts, never the client certificate.
  otherHostHttp_ = platform::newOtherHostHttpClient(
      clock_, std::chrono::seconds(15), platform::webSocketRoots(core_.caFile, Getenv("ZARVO_CA_DIR", "")));
  up.otherHostHttp = otherHostHttp_.get();
  up.apiUrl = core_.apiUrl;
  up.signing = control::loadUpdateSigning(Getenv("ZARVO_UPDATE_PUBLIC_KEY", ""));
  // ZARVO_AGENT_VERSION, when set, overrides the built-in version that update checks compare
  // against.
  up.runningVersion = Getenv("ZARVO_AGENT_VERSION", telemetry::Version);
  const auto maxUpdate = static_cast<std::int64_t>(control::kDefaultMaxUpdateBytes);
  // The download size limit comes from ZARVO_UPDATE_MAX_BYTES, defaulting to
  // kDefaultMaxUpdateBytes.
  up.maxDownloadBytes = static_cast<std::uint64_t>(AtoiEnv("ZARVO_UPDATE_MAX_BYTES", maxUpdate));
  up.clock = &clock_;
  up.channel = channel_.get();
  up.agentId = &agentId_;
  up.executablePath = platform::executablePath;
  // A service restarts through its service manager, so the manager sees the new process as the
  // same service; a console agent restarts itself.
  up.restart = [this]() -> Expected<void> {
    // serviceMode_ is read when a restart happens, so setServiceMode must be called before the
    // first update.
    if (serviceMode_.load()) return platform::restartService(op::kServiceName);
    return control::restartAgent(control::systemRestartDeps(*processRunner_));
  };
  autoUpdater_ = std::make_unique<control::AutoUpdater>(std::move(up));

  control::KeyRotationDeps keys;
  keys.apiKey = &apiKey_;
  keys.credentials = credentials_.get();
  keys.channel = channel_.get();
  keys.clock = &clock_;
  // The key file sits beside the agent id file, as keyFilePath derives it from that path.
  keys.keyFile = keyFilePath(core_.agentIdFile);
  keyRotation_ = std::make_unique<control::KeyRotation>(std::move(keys));

  // The actions need the updater and key rotation, so they come last; the channel keeps a raw
  // pointer, which holds since channelActions_ is declared before channel_.
  channelActions_ = std::make_unique<control::AgentChannelActions>(*autoUpdater_, *keyRotation_);
  channel_->setActions(channelActions_.get());
}

Expected<void> Process::syncMissions(const Context& ctx) {
  // Fetches the configuration over the agent HTTP client with the current API key; syncAgentConfig
  // is given supervisor reconcile as its follow-up step, and ctx is held by reference only for the
  // call.
  return syncAgentConfig(
      missions_, [this, &ctx] { return getAgentConfig(ctx, *agentHttp_, core_.apiUrl, apiKey_.get()); },
      [this] { supervisor_->reconcile(); });
}


}  // namespace zarvo::app
