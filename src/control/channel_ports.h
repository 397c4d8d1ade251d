// The seams of the WebSocket control channel: what its writers see of it, and what its
// dispatcher hands long or foreign work to. The channel (websocket_channel), the heartbeat and
// metrics loops, auto-update, key rotation and the automation engines meet only here, so each
// can be built and tested without the others; the composition root (app/) wires them.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

#include "core/error.h"

namespace zarvo::control {

// The channel as its writers see it.
// Thread-safety: any thread.
class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  // sendWebSocketMessage: writes one message (an object with "type") on the current connection
  // under the write lock, keys sorted, followed by a line end. Blocks while another frame is
  // being written; a peer that stops reading holds it until the read deadline ends the
  // connection. Errors: "WebSocket not connected" while there is no current connection,
  // "failed to send WebSocket message: %w" when the write fails. Nothing is queued or retried.
  virtual Expected<void> sendWebSocketMessage(const nlohmann::json& message) = 0;
  // Closes and clears the current connection under the write lock (key rotation), so that a
  // blocked read fails at once and the next handshake presents the current key. No-op while
  // disconnected.
  virtual void closeCurrentConnection() = 0;
};

// Auto-update and key rotation, as the dispatcher calls them.
// Thread-safety: any thread.
class ChannelActions {
 public:
  virtual ~ChannelActions() = default;
  // handleAutoUpdate with the "auto_update" message's "data" object. Blocks for the download;
  // on success the process normally restarts and this does not return.
  virtual Expected<void> handleAutoUpdate(const nlohmann::json& data) = 0;
  // sendAutoUpdateStatus: the "auto_update_status" message; logs its own failure.
  virtual void sendAutoUpdateStatus(const std::string& status, const std::string& version,
                                    const std::string& message) = 0;
  // handleAPIKeyRotation with the new key; runs on the read loop.
  virtual Expected<void> handleAPIKeyRotation(const std::string& newKey) = 0;
};

// The remote command executor and the playbook engine, as the dispatcher calls them. Results
// come back as JSON text (the documents are written in their declared field order, so the
// channel embeds the text as the message's "data" without re-ordering it).
// Thread-safety: any thread; any number of calls at once.
class RemoteWork {
 public:
  virtual ~RemoteWork() = default;
  // A "remote_command": data is the message's "data" object. Decodes it as a
  // RemoteCommandRequest and runs it to its end, or until the agent stops.
  // Returns the RemoteCommandResponse as JSON text, or nullopt when data does not decode (the
  // message is then dropped silently).
  virtual std::optional<std::string> runRemoteCommand(const nlohmann::json& data) = 0;
  // A "run_playbook": playbook is "data"."playbook" (null when absent, which decodes as an empty
  // playbook), variables are already in their text form. Returns the PlaybookExecution as JSON
  // text, or nullopt when the playbook does not decode.
  virtual std::optional<std::string> runPlaybook(const nlohmann::json& playbook,
                                                 const std::map<std::string, std::string>& variables) = 0;
  // A "cancel_playbook": true when a running execution was cancelled.
  virtual bool cancelPlaybook(const std::string& executionId) = 0;
};

}  // namespace zarvo::control
