// This build has no event log, registry, service control manager, WMI or IP Helper: the
// Windows collectors' start operations fail with this text, which the supervisor logs.
#include "platform/eventlog.h"
#include "platform/ip_tables.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/wmi.h"

namespace zarvo::platform {
namespace {
Error unsupported() { return Error::unsupported("not supported on this platform"); }
}  // namespace

Expected<std::unique_ptr<EventLogApi>> newEventLogApi() { return fail(unsupported()); }
Expected<std::unique_ptr<Registry>> newRegistry() { return fail(unsupported()); }
Expected<std::unique_ptr<ServiceManagerConnector>> newServiceManagerConnector() { return fail(unsupported()); }
Expected<std::unique_ptr<Wmi>> newWmi() { return fail(unsupported()); }
Expected<std::unique_ptr<IpTables>> newIpTables() { return fail(unsupported()); }

}  // namespace zarvo::platform
