/*
 * Runs WMI queries under a per-query time limit and keeps a flag so that a missing user hive is
 * logged once per absence.
 */
#include "collectors/windows_sources.h"

#include "core/duration.h"
#include "core/log.h"

namespace zarvo::collectors {

Expected<std::vector<platform::WmiRow>> queryWmi(platform::Wmi& wmi, const Context& ctx, Clock& clock,
                                                 const std::string& wql, const std::vector<std::string>& properties) {
  const Context limited = Context::withTimeout(ctx, clock, kWmiQueryLimit);
  auto rows = wmi.query(limited, wql, properties);
  // A deadline while ctx itself is still live can only come from the limit added here, so the
  // error is reworded to name the query; other errors pass through unchanged.
  if (!rows && rows.error().isDeadlineExceeded() && !ctx.err()) {
    return fail(Error::deadlineExceeded("WMI query timed out after " + formatDuration(kWmiQueryLimit) + ": " + wql));
  }
  return rows;
}

void UserHiveNotice::afterScan(const UninstallLocations& seen, const char* collector) {
  // Seeing a hive clears said_, so the next absence is logged again.
  if (!seen.noUserHive) {
    said_ = false;
    return;
  }
  if (said_) return;
  said_ = true;
  plainlog::logf("%s: no user registry hive is loaded; software installed for one user is listed only while that "
                 "user is logged on",
                 collector);
}

}  // namespace zarvo::collectors
