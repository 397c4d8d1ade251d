// Names and addresses of the product, in one place.
#pragma once

namespace zarvo::product {

inline constexpr const char* kDefaultApiUrl = "https://api.zarvo.io/api/v1";
inline constexpr const char* kDefaultOpenSearchUrl = "https://search.zarvo.io";
inline constexpr const char* kDocumentationUrl = "https://docs.zarvo.io/brevanter";
inline constexpr const char* kEnrollmentDocumentationUrl = "https://docs.zarvo.io/brevanter/enrollment";

// The release version reported to the backend; the version line prints ZARVO_AGENT_VERSION or "dev".
inline constexpr const char* kReleaseVersion = "v0.4.1";

// Fallback queue paths when ZARVO_QUEUE names no path at all.
inline constexpr const char* kCoreQueueFallback = "/usr/local/var/zarvo-brevanter/queue.jsonl";
inline constexpr const char* kCollectorQueueFallback = "/var/lib/zarvo-brevanter/queue.jsonl";

// Agent API keys as the backend issues them begin with one of these (compared byte for byte,
// case-sensitive); a stored key that begins with one is in plaintext form.
inline constexpr const char* kApiKeyPrefixes[] = {"zk-", "zarvo_", "trlvx_"};
// Enrollment tokens begin with this; a current API key that does is not an issued key yet.
inline constexpr const char* kEnrollmentTokenPrefix = "enroll_";
// The fixed text mixed into the at-rest key derivation (18 ASCII characters). Changing it makes
// every encrypted key file unreadable.
inline constexpr const char* kKeyDerivationLabel = "zarvo-agent-key-v1";

}  // namespace zarvo::product
