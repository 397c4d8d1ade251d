// Entry point: process start-up, then one operator command or the agent itself.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/cli.h"
#include "app/own_files.h"
#include "app/process.h"
#include "automation/host_policy.h"
#include "core/context.h"
#include "core/env.h"
#include "core/log.h"
#include "core/run_loop.h"
#include "operator/config_test.h"
#include "operator/service_log_file.h"
#include "operator/status_report.h"
#include "operator/windows_service.h"
#include "platform/host.h"
#include "platform/memory_tuning.h"
#include "platform/process.h"
#include "platform/process_exit.h"
#include "platform/service_control.h"

using namespace zarvo;

namespace {

// Ends the process without waiting for the named tasks, which end with it; the programs that
// remote commands and collectors still run end with it too.
[[noreturn]] void exitProcess(int code) {
  platform::endRunningChildren();
  std::fflush(stdout);
  std::fflush(stderr);
  platform::exitNow(code);
}

// The host policy as a running agent would read it now.
nlohmann::ordered_json hostPolicyReport() {
  return automation::hostPolicyJson(automation::loadHostPolicy(automation::hostPolicyPath()));
}

void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  platform::tuneAllocator();
  // Under the service manager standard error goes nowhere: the plain log goes to its file in the
  // data folder from the first line on, the credential lines of start-up included.
  const bool asService = app::parseCommand(argc, argv) == app::Command::Run && platform::startedByServiceManager().value_or(false);
  if (asService) {
    auto file = std::make_shared<op::RotatingLogFile>(op::serviceLogPath());
    plainlog::setSink([file](std::string_view line) { file->write(line); });
  }
  auto process = app::Process::initialise(realClock());

  switch (app::parseCommand(argc, argv)) {
    case app::Command::Help:
      print(app::helpText(argc > 0 && argv[0] ? argv[0] : ""));
      exitProcess(0);
    case app::Command::Version:
      print(app::versionLine());
      exitProcess(0);
    case app::Command::Status: {
      platform::SystemHostProbe host;
      exitProcess(op::runStatusCheck(host, realClock(), hostPolicyReport()));
    }
    case app::Command::ConfigTest:
      exitProcess(op::runConfigTest(process->core().apiUrl, process->core().primaryQueue, realClock(),
                                    hostPolicyReport()));
    case app::Command::InstallService: {
      auto scm = platform::newSystemServiceManager();
      auto r = op::installWindowsService(*scm, platform::currentExecutablePath);
      if (!r) plainlog::fatalf("Failed to install Windows service: %s", r.error().text());
      print("Windows service installed successfully\n");
      exitProcess(0);
    }
    case app::Command::RemoveService: {
      auto scm = platform::newSystemServiceManager();
      auto r = op::removeWindowsService(*scm);
      if (!r) plainlog::fatalf("Failed to remove Windows service: %s", r.error().text());
      print("Windows service removed successfully\n");
      exitProcess(0);
    }
    case app::Command::Run:
      break;
  }

  // Before the first write: files left readable by others by an older version become private.
  app::tightenOwnFiles(app::ownFiles(process->core(), process->collector(), app::defaultOwnFilePlaces()));
  process->structuredLog().InitStructuredLogging();
  process->structuredLog().EmitSampleEventsIfRequested();
  if (switchEnv("ZARVO_LOG_STDOUT", false)) plainlog::setOutput(plainlog::Output::Stdout);

  AgentServices services = process->agentServices();
  if (asService) {
    // A service outlives the user's log-off; the console's other events still stop it.
    services.watchSignals = [] { return platform::watchShutdownSignals({.ignoreLogoff = true}); };
    process->setServiceMode();
    auto scm = platform::newSystemServiceManager();
    auto r = op::runAsWindowsService(
        *scm, realClock(), [&services](const Context& ctx) { runAgent(ctx, services); },
        [] { return op::newConsoleServiceSession(realClock()); },
        [&process](bool paused) { process->pauseCollectors(paused); });
    if (!r) plainlog::fatalf("Windows service failed: %s", r.error().text());
    exitProcess(0);
  }
  runAgent(Context::background(), services);
  exitProcess(0);
}
