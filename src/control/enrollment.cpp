/*
 * Enrolls the agent once and stores its identity. ensureAgentRegistered returns the id already on
 * disk when there is one; otherwise it posts the host facts and the enrollment token, decodes the
 * reply, hands the new key to the in-memory key holder, then writes the id file and the encrypted
 * key file. A failed write is logged and the id is still returned, so the run continues on the key
 * held in memory.
 */
#include "control/enrollment.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "core/env.h"
#include "core/json_decode.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "platform/build_info.h"
#include "platform/files.h"
#include "platform/own_files.h"

namespace zarvo {

namespace {

using nlohmann::json;

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

struct EnrollmentResponse {
  std::string id;
  std::string apiKey;
};

// Only the first JSON value of the body counts; what follows it is not read.
Expected<EnrollmentResponse> decodeEnrollmentResponse(const std::string& body) {
  // An empty or blank body fails as "EOF" before the parser sees it.
  if (trimSpace(body).empty()) return fail(Error::invalidArgument("EOF"));
  std::istringstream in(body);
  json v;
  try {
    in >> v;
  } catch (const json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed tag says nothing more.
    if (const auto close = what.find("] "); what.starts_with("[json.") && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    return fail(Error::invalidArgument(what));
  }
  EnrollmentResponse r;
  if (auto ok = jsondecode::expectObject(v, "enrollment response"); !ok) return fail(ok.error());
  // A body of null passes the object check and gives empty fields, which the caller then rejects
  // as an empty id.
  if (v.is_null()) return r;
  if (auto ok = jsondecode::readString(v, "id", r.id); !ok) return fail(ok.error());
  if (auto ok = jsondecode::readString(v, "api_key", r.apiKey); !ok) return fail(ok.error());
  return r;
}

// Stores the identity; the identifier first, as the key derivation reads its bytes.
Expected<void> persistCredentials(const EnrollmentDeps& d, const std::string& id, const std::string& apiKey) {
  // A failed directory or id write returns before the key is sealed, so no key file is written
  // without its id.
  if (auto r = platform::makeDirs(platform::dirName(d.agentIdFile)); !r) return r;
  if (auto r = platform::writeFile(d.agentIdFile, id); !r) return r;
  auto stored = d.credentials->EncryptAPIKey(apiKey);
  if (!stored) return fail(stored.error().wrap("encrypt api key"));
  return platform::writeSecretFile(keyFilePath(d.agentIdFile), *stored);
}

}  // namespace

std::string enrollmentRequestBody(const EnrollmentHostFacts& f, const std::string& token) {
  json body = json::object();
  body["agent_version"] = f.agentVersion;
  body["hostname"] = f.hostname;
  body["ip_address"] = f.ip;
  body["mac_address"] = f.mac;
  body["os_name"] = f.osName;
  body["os_version"] = f.osVersion;
  // The platform field is the build's OS and architecture joined by a slash.
  body["platform"] = std::string(platform::buildOs()) + "/" + std::string(platform::buildArch());
  body["token"] = token;
  // Texts only: invalid UTF-8 is written as U+FFFD, so this cannot fail.
  return toJson(body).value_or("{}");
}

Expected<std::string> ensureAgentRegistered(const Context& ctx, const EnrollmentDeps& d) {
  // A missing id file, or one that trims to empty, leads on to a new enrollment.
  if (auto data = platform::readOwnFile(d.agentIdFile); data) {
    // Neither used nor replaced by a new enrollment: another user could have planted it.
    if (data->untrusted) return fail(data->untrusted->wrap("agent id file not used"));
    const std::string id(trimSpace(data->text));
    if (!id.empty()) {
      plainlog::logf("Agent already enrolled: %s", id);
      return id;
    }
  }
  const std::string token = Getenv("ZARVO_ENROLLMENT_TOKEN", "");
  if (token.empty()) {
    return fail(Error::notFound(
        "enrollment token missing: set ZARVO_ENROLLMENT_TOKEN env var (generate in Trellvox → Pivra → Enrollment Tokens)"));
  }
  const EnrollmentHostFacts facts = d.hostFacts ? d.hostFacts() : EnrollmentHostFacts{};

  platform::HttpRequest req;
  req.method = "POST";
  req.url = platform::backendBase(d.apiUrl) + "/ingest/enroll";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = enrollmentRequestBody(facts, token);
  auto resp = d.http->send(ctx, req);
  if (!resp) return fail(resp.error());

  // Any 2xx status is accepted here, unlike the configuration fetch, which needs exactly 200.
  if (resp->status < 200 || resp->status > 299) {
    return fail(Error::unavailable(fmt::sprintf("enrollment failed: %d %s", resp->status, resp->body)));
  }
  auto decoded = decodeEnrollmentResponse(resp->body);
  if (!decoded) return fail(decoded.error());
  if (decoded->id.empty()) return fail(Error::invalidArgument("empty id returned from register"));

  // The key is handed over before anything is stored, so a failed write below still leaves the run
  // with a usable key.
  d.apiKey->set(decoded->apiKey);
  const std::string keyFile = keyFilePath(d.agentIdFile);
  if (auto stored = persistCredentials(d, decoded->id, decoded->apiKey); stored) {
    plainlog::logf("Agent API key persisted to %s", keyFile);
  } else {
    // The run goes on with the identity in memory; what was not stored is said, not hidden.
    plainlog::logf("WARNING: Agent credentials not persisted to %s: %s", keyFile, stored.error().text());
  }
  return decoded->id;
}

}  // namespace zarvo
