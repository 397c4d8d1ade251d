/*
 * Builds periodic host inventory records on Windows from three sources: the registry Uninstall
 * locations for software, the service manager (with WMI as fallback) for services, and WMI for
 * hotfixes and the operating system. Each reader returns string maps in which a key is left out
 * when its value could not be read. scan maps chosen keys of each map to dotted event fields,
 * writes null for absent ones, and appends the whole scan in one call.
 * StartWindowsInventoryCollector fills in defaults and spawns a task that scans at once and then
 * on a ticker under a cancellable child context; its stop function cancels that context and waits
 * a bounded time.
 */
#include "collectors/windows_inventory/inventory_collector.h"

#include <chrono>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "collectors/wmi_datetime.h"
#include "core/duration.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/time_text.h"

namespace zarvo::collectors {
namespace {

using namespace std::chrono_literals;
// The stop function returns after this long even if the task has not yet signalled done.
constexpr Duration kStopWait = 5s;

// Stores a value only when present, so an unreadable source field leaves the key out instead of
// storing empty text; scan later emits such keys as JSON null.
void setText(InventoryItem& item, const char* key, const std::optional<std::string>& v) {
  if (v) item[key] = *v;
}

}  // namespace

// Service states start at 1, hence the state - 1 index: 7 gives kNames[6] "Paused", while 0 or 8
// fall through to "Unknown(0)" or "Unknown(8)".
std::string serviceStateText(std::uint32_t state) {
  static constexpr const char* kNames[] = {"Stopped", "StartPending", "StopPending", "Running",
                                           "ContinuePending", "PausePending", "Paused"};
  if (state >= 1 && state <= 7) return kNames[state - 1];
  return fmt::sprintf("Unknown(%d)", state);
}

// Start types start at 0 and index the table directly: 4 gives "Disabled" and 5 gives
// "Unknown(5)".
std::string serviceStartTypeText(std::uint32_t startType) {
  static constexpr const char* kNames[] = {"Boot", "System", "Automatic", "Manual", "Disabled"};
  if (startType <= 4) return kNames[startType];
  return fmt::sprintf("Unknown(%d)", startType);
}

WindowsInventoryCollector::WindowsInventoryCollector(WindowsInventoryConfig cfg, WindowsSources src, CollectorRuntime rt)
    : cfg_(std::move(cfg)), src_(std::move(src)), rt_(std::move(rt)) {}

// A location or subkey that cannot be opened or listed is skipped without an error, and a subkey
// without a readable DisplayName is dropped, so every returned item has a name. With no registry
// source the result is an empty list.
std::vector<InventoryItem> WindowsInventoryCollector::softwareItems() {
  std::vector<InventoryItem> out;
  if (!src_.registry) return out;
  static constexpr std::pair<const char*, const char*> kValues[] = {{"DisplayName", "name"},
                                                                    {"DisplayVersion", "version"},
                                                                    {"Publisher", "publisher"},
                                                                    {"InstallDate", "install_date"},
                                                                    {"UninstallString", "uninstall_string"}};
  const UninstallLocations where = uninstallLocations(*src_.registry);
  // Called on every scan, so seeing a user hive again resets the notice and a later absence is
  // reported again.
  userHives_.afterScan(where, "windows inventory");
  for (const UninstallLocation& loc : where.locations) {
    auto key = src_.registry->open(loc.hive, loc.path, platform::kRegistryEnumerateSubKeys);
    if (!key) continue;
    auto names = (*key)->subKeyNames();
    if (!names) continue;
    for (const std::string& name : *names) {
      const std::string path = loc.path + "\\" + name;
      auto sub = src_.registry->open(loc.hive, path, platform::kRegistryQueryValues);
      if (!sub) continue;
      InventoryItem item{{"registry_key", path}};
      for (const auto& [value, itemKey] : kValues) {
        if (auto v = (*sub)->readText(value)) item[itemKey] = std::move(*v);
      }
      if (item.contains("name")) out.push_back(std::move(item));
    }
  }
  return out;
}

// Fallback for serviceItems. Values are taken as the text WMI returns, with no number-to-name
// mapping. The call fails as unsupported when there is no WMI source, and otherwise passes on the
// queryWmi error.
Expected<std::vector<InventoryItem>> WindowsInventoryCollector::servicesFromWmi(const Context& ctx) {
  if (!src_.wmi) return fail(Error::unsupported("not supported on this platform"));
  auto rows = queryWmi(*src_.wmi, ctx, *rt_.clock, "SELECT Name, DisplayName, State, StartMode, PathName FROM Win32_Service",
                       {"Name", "DisplayName", "State", "StartMode", "PathName"});
  if (!rows) return fail(rows.error());
  std::vector<InventoryItem> out;
  for (const auto& row : *rows) {
    InventoryItem item;
    setText(item, "name", platform::wmiText(row, "Name"));
    setText(item, "display_name", platform::wmiText(row, "DisplayName"));
    setText(item, "state", platform::wmiText(row, "State"));
    setText(item, "start_mode", platform::wmiText(row, "StartMode"));
    setText(item, "path_name", platform::wmiText(row, "PathName"));
    out.push_back(std::move(item));
  }
  return out;
}

// The WMI query is used when the service manager is absent, cannot be connected, or cannot list
// services. Once the list is obtained, a service that fails to open is skipped rather than failing
// the whole list.
Expected<std::vector<InventoryItem>> WindowsInventoryCollector::serviceItems(const Context& ctx) {
  if (!src_.services) return servicesFromWmi(ctx);
  auto manager = src_.services->connect();
  if (!manager) return servicesFromWmi(ctx);
  auto names = (*manager)->listWin32Services();
  if (!names) return servicesFromWmi(ctx);
  std::vector<InventoryItem> out;
  for (const std::string& name : *names) {
    auto svc = (*manager)->open(name);
    if (!svc) continue;
    // display_name starts as the service name and is replaced only when the configuration can be
    // read; state and start_mode stay absent if their queries fail.
    InventoryItem item{{"name", name}, {"display_name", name}};
    if (auto state = (*svc)->state()) item["state"] = serviceStateText(*state);
    if (auto cfg = (*svc)->config()) {
      item["display_name"] = cfg->displayName;
      item["path_name"] = cfg->binaryPath;
      item["start_mode"] = serviceStartTypeText(cfg->startType);
    }
    out.push_back(std::move(item));
  }
  return out;
}

Expected<std::vector<InventoryItem>> WindowsInventoryCollector::patchItems(const Context& ctx) {
  if (!src_.wmi) return fail(Error::unsupported("not supported on this platform"));
  auto rows = queryWmi(*src_.wmi, ctx, *rt_.clock,
                       "SELECT HotFixID, Description, InstalledOn, CSName FROM Win32_QuickFixEngineering",
                       {"HotFixID", "Description", "InstalledOn", "CSName"});
  if (!rows) return fail(rows.error());
  std::vector<InventoryItem> out;
  for (const auto& row : *rows) {
    InventoryItem item;
    setText(item, "hotfix_id", platform::wmiText(row, "HotFixID"));
    setText(item, "description", platform::wmiText(row, "Description"));
    setText(item, "hostname", platform::wmiText(row, "CSName"));
    // An InstalledOn in an unrecognised form gives nullopt, so installed_on is left out and the
    // record carries null; the row is still emitted.
    if (auto on = platform::wmiText(row, "InstalledOn")) setText(item, "installed_on", installedOnToRfc3339(*on));
    out.push_back(std::move(item));
  }
  return out;
}

// Only the first row is used. An empty result is a notFound error, so scan logs it instead of
// emitting an all-null OS record.
Expected<InventoryItem> WindowsInventoryCollector::osItem(const Context& ctx) {
  if (!src_.wmi) return fail(Error::unsupported("not supported on this platform"));
  auto rows = queryWmi(*src_.wmi, ctx, *rt_.clock, "SELECT Caption, Version, CSName FROM Win32_OperatingSystem",
                       {"Caption", "Version", "CSName"});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(Error::notFound("no OS information found"));
  InventoryItem item;
  setText(item, "name", platform::wmiText(rows->front(), "Caption"));
  setText(item, "version", platform::wmiText(rows->front(), "Version"));
  setText(item, "hostname", platform::wmiText(rows->front(), "CSName"));
  return item;
}

void WindowsInventoryCollector::scan(const Context& ctx) {
  // Checked only at the start; a cancellation during the scan reaches only the calls that take
  // ctx.
  if (ctx.cancelled()) return;
  // Computed once, so every record of one scan shares the same @timestamp.
  const std::string timestamp = formatRfc3339Nano(rt_.clock->wallNow());
  std::vector<std::string> lines;
  using KeyMap = std::initializer_list<std::pair<const char*, const char*>>;
  // A record that fails to marshal is dropped without a log line, and the remaining records are
  // still kept.
  auto emit = [&](const char* kind, const InventoryItem& item, KeyMap keys) {
    nlohmann::json r;
    r["@timestamp"] = timestamp;
    r["dataset"] = cfg_.Dataset;
    r["event.kind"] = "state";
    r["event.category"] = "host";
    r["event.type"] = "info";
    r["event.action"] = std::string("inventory_") + kind;
    r["event.module"] = "windows_inventory";
    for (const auto& [eventKey, itemKey] : keys) {
      const auto it = item.find(itemKey);
      r[eventKey] = it == item.end() ? nlohmann::json(nullptr) : nlohmann::json(it->second);
    }
    if (auto line = Marshal(r)) lines.push_back(std::move(*line));
  };

  if (cfg_.CollectSoftware) {
    for (const auto& item : softwareItems()) {
      emit("software", item,
           {{"software.name", "name"}, {"software.version", "version"}, {"software.vendor", "publisher"},
            {"software.install_date", "install_date"}, {"software.uninstall_string", "uninstall_string"}});
    }
  }
  if (cfg_.CollectServices) {
    auto items = serviceItems(ctx);
    // A failed category is logged and skipped, while the other categories still run and are
    // appended.
    if (!items) {
      plainlog::logf("windows inventory: services collection error: %s", items.error().text());
    } else {
      for (const auto& item : *items) {
        emit("service", item,
             {{"service.name", "name"}, {"service.display_name", "display_name"}, {"service.state", "state"},
              {"service.start_mode", "start_mode"}, {"service.executable.path", "path_name"}});
      }
    }
  }
  if (cfg_.CollectPatches) {
    auto items = patchItems(ctx);
    if (!items) {
      plainlog::logf("windows inventory: patches collection error: %s", items.error().text());
    } else {
      for (const auto& item : *items) {
        emit("patch", item,
             {{"host.patch.hotfix_id", "hotfix_id"}, {"host.patch.description", "description"},
              {"host.patch.installed_on", "installed_on"}});
      }
    }
  }
  if (cfg_.CollectSystemInfo) {
    auto item = osItem(ctx);
    if (!item) {
      plainlog::logf("windows inventory: OS info collection error: %s", item.error().text());
    } else {
      emit("os", *item, {{"host.os.name", "name"}, {"host.os.version", "version"}, {"host.hostname", "hostname"}});
    }
  }
  // An empty scan appends nothing and logs no count line.
  if (lines.empty()) return;
  rt_.appendLines(lines);
  plainlog::logf("windows inventory: collected %d inventory items", static_cast<int>(lines.size()));
}

// A non-positive interval becomes 15 minutes and an empty dataset becomes "host". Turning every
// category off is read as turning all of them on.
Expected<StopFunction> StartWindowsInventoryCollector(const Context& ctx, WindowsInventoryConfig cfg, WindowsSources src,
                                                      CollectorRuntime rt) {
  if (cfg.ScanInterval <= Duration::zero()) cfg.ScanInterval = 15min;
  if (cfg.Dataset.empty()) cfg.Dataset = "host";
  if (!cfg.CollectSoftware && !cfg.CollectServices && !cfg.CollectPatches && !cfg.CollectSystemInfo) {
    cfg.CollectSoftware = cfg.CollectServices = cfg.CollectPatches = cfg.CollectSystemInfo = true;
  }
  // The child context lets the stop function end this collector without cancelling ctx itself.
  const Context child = Context::withCancel(ctx);
  plainlog::logf("windows inventory collector starting dataset=%s interval=%s", cfg.Dataset,
                 formatDuration(cfg.ScanInterval));
  // cfg is copied here rather than moved, because its interval and dataset are used below. The
  // collector is shared so the task keeps it alive after this function returns.
  auto collector = std::make_shared<WindowsInventoryCollector>(cfg, std::move(src), rt);
  auto done = std::make_shared<TaskDone>();
  rt.tasks->spawn("inventory collector", [collector, child, done, clock = rt.clock, interval = cfg.ScanInterval] {
    const TaskDoneGuard guard(*done);
    collector->scan(child);
    runTicker(child, *clock, interval, [&] { collector->scan(child); });
  });
  // Captures child and done by value, so stopping still works after this function has returned;
  // the wait runs on the runtime clock.
  return StopFunction([child, done, clock = rt.clock] {
    child.cancel();
    done->waitAtMost(*clock, kStopWait);
  });
}

}  // namespace zarvo::collectors
