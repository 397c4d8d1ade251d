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

std::string logPath() {
  auto exe = platform::currentExecutablePath();
  if (!exe) return "zarvo_test_service.log";
  return (std::filesystem::path(*exe).parent_path() / "zarvo_test_service.log").string();
}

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
        realClock().sleepFor(ctx, std::chrono::hours(1));
        realClock().sleepFor(Context::background(), std::chrono::milliseconds(300));
        note("run loop shutdown lines");
      },
      [] { return op::newConsoleServiceSession(realClock()); });
  note(r ? "service mode ended" : "service mode failed: " + r.error().text());
  return r ? 0 : 1;
}
