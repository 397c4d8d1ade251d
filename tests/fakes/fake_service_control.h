// An in-memory service manager and service session: installed services, event sources and
// event entries are recorded; errors can be injected; control requests are queued by the test.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/service_control.h"

namespace zarvo::testing {

struct EventEntry {
  std::string type;  // "info" or "error"
  std::string text;
  // Defaulted equality lets tests compare whole entry lists at once.
  bool operator==(const EventEntry&) const = default;
};

// Thread-safety: any thread.
class FakeServiceEventLog final : public platform::ServiceEventLog {
 public:
  void info(const std::string& text) override { add("info", text); }
  void error(const std::string& text) override { add("error", text); }
  std::vector<EventEntry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  // Both kinds go through here, so entries keep the order of calls across info and error.
  void add(const char* type, const std::string& text) {
    std::lock_guard lock(mu_);
    entries_.push_back({type, text});
  }
  mutable std::mutex mu_;
  std::vector<EventEntry> entries_;
};

// Thread-safety: any thread.
class FakeServiceSession final : public platform::ServiceSession {
 public:
  void report(const platform::ServiceStatus& s) override {
    std::lock_guard lock(mu_);
    reports_.push_back(s);
    cv_.notify_all();
  }
  std::optional<platform::ServiceChangeRequest> nextRequest(const Context& ctx) override {
    // The hook notifies while holding mu_, the lock the waiter checks its predicate under, so a
    // cancel is not lost between the check and the sleep.
    auto wake = ctx.onCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ctx.cancelled() || !requests_.empty(); });
    // A request already queued is still returned after cancellation; only an empty queue yields
    // nullopt.
    if (requests_.empty()) return std::nullopt;
    auto r = requests_.front();
    requests_.pop_front();
    return r;
  }
  // Queues a request carrying the last reported status, as the manager does.
  void send(std::uint32_t control) {
    std::lock_guard lock(mu_);
    // Before any report the request carries a default ServiceStatus.
    requests_.push_back({control, reports_.empty() ? platform::ServiceStatus{} : reports_.back()});
    cv_.notify_all();
  }
  std::vector<platform::ServiceStatus> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Waits (for real, bounded) until n reports were made.
  bool waitForReports(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return reports_.size() >= n; });  // real-time: bounded test wait
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<platform::ServiceChangeRequest> requests_;
  std::vector<platform::ServiceStatus> reports_;
};

// Thread-safety: any thread.
class FakeServiceManager final : public platform::ServiceManager {
 public:
  Expected<bool> isInstalled(const std::string& name) override {
    std::lock_guard lock(mu_);
    calls.push_back("isInstalled");
    // connectError fails isInstalled, create and remove after the call is logged; the event-source
    // calls ignore it.
    if (connectError) return fail(*connectError);
    return services.count(name) > 0;
  }
  Expected<void> create(const platform::ServiceConfig& c) override {
    std::lock_guard lock(mu_);
    calls.push_back("create");
    if (connectError) return fail(*connectError);
    // A second create of a name fails with alreadyExists and keeps the first config.
    if (services.count(c.name)) return fail(Error::alreadyExists("service exists"));
    services[c.name] = c;
    return {};
  }
  Expected<void> remove(const std::string& name) override {
    std::lock_guard lock(mu_);
    calls.push_back("remove");
    if (connectError) return fail(*connectError);
    // erase returns how many it removed, so an unknown name fails with notFound.
    if (!services.erase(name)) return fail(Error::notFound("open service: The specified service does not exist"));
    return {};
  }
  Expected<void> addEventSource(const std::string& name) override {
    std::lock_guard lock(mu_);
    calls.push_back("addEventSource");
    // insert reports false for a name already present, so registering a source twice fails.
    if (!eventSources.insert(name).second) return fail(Error::alreadyExists(name + " registry key already exists"));
    return {};
  }
  Expected<void> removeEventSource(const std::string& name) override {
    std::lock_guard lock(mu_);
    calls.push_back("removeEventSource");
    if (!eventSources.erase(name)) return fail(Error::notFound("registry key not found"));
    return {};
  }
  // Takes no lock and adds nothing to calls, unlike the service-table methods.
  Expected<std::unique_ptr<platform::ServiceEventLog>> openEventLog(const std::string&) override {
    if (openEventLogError) return fail(*openEventLogError);
    // Each call hands out a new ForwardingLog; whatever it writes lands in log and stays after the
    // caller destroys it.
    return std::unique_ptr<platform::ServiceEventLog>(std::make_unique<ForwardingLog>(log));
  }
  // Runs main on the calling thread with the fake session and empty arguments, returning only
  // after main does; exitCode keeps its initial value when dispatcherError stops the run.
  Expected<void> runDispatcher(const std::string&, platform::ServiceMain main) override {
    if (dispatcherError) return fail(*dispatcherError);
    dispatched = true;
    exitCode = main(session, {});
    return {};
  }

  std::map<std::string, platform::ServiceConfig> services;
  std::set<std::string> eventSources;
  std::vector<std::string> calls;
  std::optional<Error> connectError;
  std::optional<Error> openEventLogError;
  std::optional<Error> dispatcherError;
  FakeServiceEventLog log;
  FakeServiceSession session;
  bool dispatched = false;
  std::uint32_t exitCode = 99;

 private:
  // The log handed out is closed by its owner; entries land in the manager's log.
  class ForwardingLog final : public platform::ServiceEventLog {
   public:
    // Holds a reference, so the manager must outlive every log it hands out.
    explicit ForwardingLog(FakeServiceEventLog& to) : to_(to) {}
    void info(const std::string& t) override { to_.info(t); }
    void error(const std::string& t) override { to_.error(t); }

   private:
    FakeServiceEventLog& to_;
  };
  std::mutex mu_;
};

}  // namespace zarvo::testing
