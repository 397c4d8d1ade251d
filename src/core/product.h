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

}  // namespace zarvo::product
