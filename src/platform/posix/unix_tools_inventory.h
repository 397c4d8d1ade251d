// The POSIX build's inventory source: the command-line tools and file layout of a macOS host.
// Their output forms are parsed here; the steps and what each gives when a tool is missing or
// fails are those of the system inventory report.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host_inventory.h"

namespace zarvo::platform {

// Where the source looks, and what kind of host it is on.
struct UnixToolPaths {
  bool macOS = false;   // the macOS protections (XProtect, Gatekeeper, SIP) are reported
  std::string homeDir;  // the user's home directory; empty when unknown
  std::vector<std::string> applicationFolders = {"/Applications"};
  std::vector<std::string> brewPaths = {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"};
  std::string firewallTool = "/usr/libexec/ApplicationFirewall/socketfilterfw";
  std::string xprotectPlist = "/System/Library/CoreServices/XProtect.bundle/Contents/Resources/XProtect.plist";
  std::chrono::seconds utcOffset{0};
};

// Thread-safety: one task.
class UnixToolsInventory final : public HostInventorySource {
 public:
  UnixToolsInventory(ToolRunFn run, UnixToolPaths paths) : run_(std::move(run)), paths_(std::move(paths)) {}
  std::vector<AgentApplication> applications() override;
  std::vector<SystemUser> users(WallTime now) override;
  std::vector<Process> processes() override;
  std::vector<InventoryConnection> connections() override;
  SecurityInfo security(WallTime now) override;

 private:
  void scanApplicationFolder(const std::string& folder, std::vector<AgentApplication>& out);
  void scanHomebrew(std::vector<AgentApplication>& out);
  std::string dsclAttribute(const std::string& user, const char* attribute);

  ToolRunFn run_;
  UnixToolPaths paths_;
};

// The parsing steps, each over one tool's output, in the order of the lines.
std::vector<Process> parseProcesses(std::string_view psOutput);
std::vector<InventoryConnection> parseConnections(std::string_view netstatOutput);
// (name, uid) of the dscl listing with a UID of 500 or more.
std::vector<std::pair<std::string, std::int64_t>> parseUserList(std::string_view dsclOutput);

}  // namespace zarvo::platform
