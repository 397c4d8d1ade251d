// Where the system inventory report's facts come from on this OS: installed applications, local
// users, processes, network connections and security settings. The report itself
// (telemetry/system_inventory) puts them in order and cuts them to size.
//
// The POSIX source runs the command-line tools of a macOS host (plutil, brew, dscl, last, ps,
// netstat, socketfilterfw, spctl, csrutil, softwareupdate), 10 s each; a tool that is missing or
// fails gives its step's empty or default result. The Windows source runs no program at all: the
// agent runs as SYSTEM there, and a tool found on PATH would run whatever a user put in a folder
// of PATH. It takes applications from the Uninstall keys and connections from the IP Helper
// tables, and has no source for users, processes or security settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"

namespace zarvo::platform {

struct AgentApplication {
  std::string Name, Version, Vendor, InstallDate, Path;
};
struct SystemUser {
  std::string Username, FullName, LastLogin;
  bool IsAdmin = false;
  std::int64_t UID = 0;
  std::string Shell;
};
struct Process {
  std::int64_t PID = 0;
  std::string Name;
  double CPU = 0, Memory = 0;
  std::string User;
};
struct InventoryConnection {
  std::string Protocol, LocalAddress, RemoteAddress, State, Process;
};
struct SecurityInfo {
  bool FirewallEnabled = false;
  bool AntivirusInstalled = false;
  std::string AntivirusName, LastScan;
  std::int64_t UpdatesPending = 0;
  bool GatekeeperEnabled = false;
  bool SIPEnabled = false;
};

// Each step gives what it found, in the order found; it never fails. Steps may take long (the
// POSIX tools run one after another, 10 s each at most).
// Thread-safety: one task.
class HostInventorySource {
 public:
  virtual ~HostInventorySource() = default;
  virtual std::vector<AgentApplication> applications() = 0;
  // `now` for the texts that are a time before it (the macOS tools' "last login").
  virtual std::vector<SystemUser> users(WallTime now) = 0;
  virtual std::vector<Process> processes() = 0;
  virtual std::vector<InventoryConnection> connections() = 0;
  virtual SecurityInfo security(WallTime now) = 0;
};

// What one tool printed (standard output and error together) and whether it ran to a zero exit.
struct ToolOutput {
  std::string text;
  bool ok = false;
};
// Runs one tool with its arguments (RunTimeout with the report's 10 s limit in production).
using ToolRunFn = std::function<ToolOutput(const std::string& program, const std::vector<std::string>& args)>;

struct HostInventoryDeps {
  ToolRunFn runTool;                  // the POSIX tools; the Windows source never calls it
  std::chrono::seconds utcOffset{0};  // of local time now, for the local time texts
  std::string homeDir;                // the user's home directory; empty when unknown
};

// This OS's source.
std::unique_ptr<HostInventorySource> newHostInventorySource(const HostInventoryDeps& deps);

}  // namespace zarvo::platform
