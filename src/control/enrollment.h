// Enrollment: a one-time enrollment token becomes the agent's identity (an identifier and an API
// key), once. With an identifier in the agent id file nothing is asked of the backend.
//
// Exchange: POST <base>/ingest/enroll, "Content-Type: application/json", body a JSON object of
// texts with sorted keys: agent_version, hostname, ip_address, mac_address, os_name, os_version,
// platform (the build's "os/arch"), token. The token is the only credential. A 2xx answer is a
// JSON object whose "id" and "api_key" are read (names matched case-insensitively).
//
// Files on success, in this order: the credentials folder (with parents, 0755), the agent id
// file (the identifier as received, no line end, 0644 when created), the key file "agent.key"
// in its encrypted form (written after the id file, whose bytes the key derivation reads; 0600).
#pragma once

#include <functional>
#include <string>

#include "control/credentials.h"
#include "core/context.h"
#include "core/error.h"
#include "core/shared_value.h"
#include "platform/http.h"

namespace zarvo {

// The host facts sent with the request, from a fresh collection. Empty facts go as empty texts.
struct EnrollmentHostFacts {
  std::string agentVersion;
  std::string hostname;
  std::string ip;
  std::string mac;
  std::string osName;
  std::string osVersion;
};

struct EnrollmentDeps {
  platform::HttpClient* http = nullptr;  // the agent HTTP client
  std::string apiUrl;                    // API_URL
  std::string agentIdFile;               // the core's agent id file path
  SharedValue<std::string>* apiKey = nullptr;  // the current API key, switched on success
  const AgentCredentials* credentials = nullptr;
  std::function<EnrollmentHostFacts()> hostFacts;
};

// The identifier of this agent: the one in the agent id file ("Agent already enrolled: %s"), or
// a fresh one from the backend. Errors: the token-missing error when ZARVO_ENROLLMENT_TOKEN is
// empty; the transport error unchanged; "enrollment failed: <status> <body>" for a status
// outside 200-299; the decoding error; "empty id returned from register" (nothing written, key
// unchanged). A file that cannot be written does not fail the call: the identifier is returned
// and a warning names what was not stored.
// Thread-safety: one task (the run loop's, before the backend tasks start).
Expected<std::string> ensureAgentRegistered(const Context& ctx, const EnrollmentDeps& deps);

// The request body, as sent.
std::string enrollmentRequestBody(const EnrollmentHostFacts& facts, const std::string& token);

}  // namespace zarvo
