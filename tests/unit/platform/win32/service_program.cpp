// A stand-in agent for the service tests under the real service manager: service mode with a run
// loop that waits for its context and then takes a moment for its shutdown lines. What happens
// is appended to zarvo_test_service.log beside the executable, since the event log cannot be
// read back under Wine.
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "operator/windows_service.h"
#include "platform/files.h"
#include "platform/service_control.h"

using namespace zarvo;

namespace {

std::string beside(const char* name) {
  auto exe = platform::currentExecutablePath();
  if (!exe) return name;
  return (std::filesystem::path(*exe).parent_path() / name).string();
}

std::string logPath() { return beside("zarvo_test_service.log"); }

void note(const std::string& line) { (void)platform::appendBytes(logPath(), line + "\n"); }

}  // namespace

int main() {
  auto byManager = platform::startedByServiceManager();
  note(std::string("started by service manager: ") + (byManager && *byManager ? "yes" : "no"));
  auto scm = platform::newSystemServiceManager();
  auto r = op::runAsWindowsService(
      *scm, realClock(),
      [](const Context& ctx) {
        note("run loop started");
        // Asked for by the test: restart the service from within, as auto-update does.
        std::error_code ec;
        if (std::filesystem::remove(beside("zarvo_test_service.restart"), ec)) {
          auto restarted = platform::restartService(op::kServiceName);
          note(restarted ? "restart helper started" : "restart failed: " + restarted.error().text());
        }
        realClock().sleepFor(ctx, std::chrono::hours(1));
        realClock().sleepFor(Context::background(), std::chrono::milliseconds(300));
        note("run loop shutdown lines");
      },
      [] { return op::newConsoleServiceSession(realClock()); },
      [](bool paused) { note(paused ? "collectors paused" : "collectors resumed"); });
  note(r ? "service mode ended" : "service mode failed: " + r.error().text());
  return r ? 0 : 1;
}
