/*
 * Answers the auto-update and API key rotation requests with an unsupported error, while still
 * reporting auto-update status over the control channel as an "auto_update_status" message stamped
 * with the agent id and the clock's wall time.
 */
#include "app/channel_stand_ins.h"

#include "core/log.h"
#include "core/time_text.h"

namespace zarvo::app {

Expected<void> StandInChannelActions::handleAutoUpdate(const nlohmann::json&) {
  return fail(Error::unsupported("not available"));
}

void StandInChannelActions::sendAutoUpdateStatus(const std::string& status, const std::string& version,
                                                 const std::string& message) {
  nlohmann::json msg{{"type", "auto_update_status"}, {"agent_id", agentId_.get()},
                     {"timestamp", formatRfc3339(clock_.wallNow())}, {"status", status},
                     {"version", version}, {"message", message}};
  // A failed send is only logged; the caller gets no error back.
  if (auto r = channel_.sendWebSocketMessage(msg); !r) {
    plainlog::logf("Auto-Update: failed to send status: %s", r.error().text());
  }
}

Expected<void> StandInChannelActions::handleAPIKeyRotation(const std::string&) {
  return fail(Error::unsupported("not available"));
}

}  // namespace zarvo::app
