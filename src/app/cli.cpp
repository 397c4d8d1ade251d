/*
 * Turns the command line into a Command and builds the help and version text the entry point
 * prints. parseCommand looks only at argv[1], so extra arguments are ignored, and anything
 * unrecognised, including a missing or null first argument, falls through to running the agent.
 */
#include "app/cli.h"

#include <fmt/format.h>

#include "core/env.h"
#include "core/product.h"
#include "platform/build_info.h"

namespace zarvo::app {

Command parseCommand(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return Command::Run;
  const std::string_view a = argv[1];
  if (a == "-h" || a == "--help") return Command::Help;
  if (a == "-v" || a == "--version") return Command::Version;
  if (a == "status") return Command::Status;
  if (a == "--config-test") return Command::ConfigTest;
  if (a == "install-service") return Command::InstallService;
  if (a == "remove-service") return Command::RemoveService;
  // A word that differs only in case, such as "Status", also lands here and runs the agent rather
  // than failing.
  return Command::Run;
}

std::string helpText(std::string_view programPath) {
  std::string h;
  h += "zarvo-brevanter - Security monitoring agent\n";
  h += "\n";
  h += fmt::format("Usage: {} [command]\n", programPath);
  h += "\n";
  h += "Commands:\n";
  h += "  status         Show agent status (JSON output)\n";
  h += "  --version, -v  Show version information\n";
  h += "  --help, -h     Show this help message\n";
  h += "  --config-test  Test configuration without starting agent\n";
  h += "\n";
  h += "Environment Variables:\n";
  // The left-aligned width pads the variable name into a fixed column; the defaults shown come
  // from the product constants.
  h += fmt::format("  {:<28}Backend API URL (default: {})\n", "API_URL", product::kDefaultApiUrl);
  h += fmt::format("  {:<27}OpenSearch URL (default: {})\n", "OPENSEARCH_URL", product::kDefaultOpenSearchUrl);
  h += "  ZARVO_API_KEY              Agent API key for authentication\n";
  h += "  ZARVO_AGENT_ID_FILE        Agent ID file path (default: platform-specific)\n";
  h += "  ZARVO_QUEUE                Queue file path (default: platform-specific)\n";
  h += "  POLL_INTERVAL              Queue processing interval (default: 5s)\n";
  h += "  METRICS_INTERVAL           Metrics collection interval (default: 30s)\n";
  h += "  ZARVO_HEARTBEAT_INTERVAL   Heartbeat interval (default: 60s)\n";
  h += "\n";
  h += fmt::format("For more information, visit: {}\n", product::kDocumentationUrl);
  h += "\n";
  return h;
}

// The version is read from the environment at each call, defaulting to "dev"; OS and architecture
// are those the binary was built for.
std::string versionLine() {
  return fmt::format("zarvo-brevanter {} ({}/{})\n", Getenv("ZARVO_AGENT_VERSION", "dev"), platform::buildOs(),
                     platform::buildArch());
}

}  // namespace zarvo::app
