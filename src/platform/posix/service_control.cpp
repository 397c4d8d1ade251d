/*
 * Answers every service-manager request on POSIX with an unsupported error, so callers written for
 * the Windows service manager get a plain error here. startedByServiceManager always reports
 * false, and currentExecutablePath reads the program path from /proc/self/exe.
 */
#include "platform/service_control.h"

#include <unistd.h>

#include <cerrno>

#include "platform/posix/errno_error.h"

namespace zarvo::platform {

namespace {

// Linux has no Windows service manager: the agent runs in the foreground (systemd runs it as a
// plain foreground process), and the service commands say so.
class UnsupportedServiceManager final : public ServiceManager {
 public:
  Expected<bool> isInstalled(const std::string&) override { return fail(unsupported()); }
  Expected<void> create(const ServiceConfig&) override { return fail(unsupported()); }
  Expected<void> remove(const std::string&) override { return fail(unsupported()); }
  Expected<void> addEventSource(const std::string&) override { return fail(unsupported()); }
  Expected<void> removeEventSource(const std::string&) override { return fail(unsupported()); }
  Expected<std::unique_ptr<ServiceEventLog>> openEventLog(const std::string&) override { return fail(unsupported()); }
  Expected<void> runDispatcher(const std::string&, ServiceMain) override {
    return fail(Error::unsupported("not started by a service manager"));
  }

 private:
  static Error unsupported() { return Error::unsupported("windows services are not available on this platform"); }
};

}  // namespace

std::unique_ptr<ServiceManager> newSystemServiceManager() { return std::make_unique<UnsupportedServiceManager>(); }

// Always false here, since no service dispatcher on this platform starts the agent.
Expected<bool> startedByServiceManager() { return false; }

Expected<void> restartService(const std::string&) {
  return fail(Error::unsupported("windows services are not available on this platform"));
}

// Unlike executablePath, this returns the link text as read, keeping any " (deleted)" suffix;
// because readlink does not terminate the text, the string is cut to n bytes.
Expected<std::string> currentExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    const int e = errno;
    return fail(posix::errnoError(e, "readlink /proc/self/exe"));
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace zarvo::platform
