// Absolute http(s) URLs as the HTTP client accepts them, and the backend base convention.
#include <fmt/format.h>

#include "platform/http.h"

namespace zarvo::platform {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Error parseError(std::string_view url, std::string_view reason) {
  return Error::invalidArgument(fmt::format("parse \"{}\": {}", url, reason));
}

}  // namespace

// Names are compared byte by byte with ASCII case folded, and the first match wins. A missing
// header and one with an empty value both give an empty string.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(h.name[i]) == lower(name[i]);
    if (same) return h.value;
  }
  return {};
}

std::string backendBase(std::string_view apiUrl) {
  while (!apiUrl.empty() && apiUrl.back() == '/') apiUrl.remove_suffix(1);
  return std::string(apiUrl);
}

Expected<HttpUrl> parseHttpUrl(std::string_view url) {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail(parseError(url, "net/url: invalid control character in URL"));
  }
  // The scheme: letters first, up to the first ":".
  std::size_t colon = 0;
  while (colon < url.size() && isSchemeChar(url[colon], colon == 0)) ++colon;
  // A ':' in first place means an empty scheme.
  if (colon < url.size() && url[colon] == ':' && colon == 0) return fail(parseError(url, "missing protocol scheme"));
  std::string scheme;
  if (colon < url.size() && url[colon] == ':') {
    for (std::size_t i = 0; i < colon; ++i) scheme += lower(url[i]);
  } else {
    // Without a ':' right after the scheme characters the scheme stays empty and fails the check
    // just below, so substr(colon + 1) is never reached with npos.
    colon = std::string_view::npos;
  }
  if (scheme != "http" && scheme != "https") {
    return fail(Error::invalidArgument(fmt::format("unsupported protocol scheme \"{}\"", scheme)));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return fail(Error::invalidArgument("no Host in request URL"));
  rest.remove_prefix(2);

  // The authority runs up to the first '/', '?' or '#'. Everything from there on becomes the
  // target.
  const std::size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  // User information is never sent: the backend's credentials travel in headers.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  HttpUrl out;
  out.scheme = scheme;
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host loses its brackets here. The client puts them back in the Host header
  // whenever the host holds a ':'.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(parseError(url, "missing ']' in host"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(parseError(url, fmt::format("invalid port \"{}\" after host", after)));
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    // The last ':' splits host from port: "h:8080" gives host "h" and port "8080". "h:" leaves an
    // empty port, which takes the scheme's default with explicitPort false.
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (const char c : port) {
    if (c < '0' || c > '9') return fail(parseError(url, fmt::format("invalid port \":{}\" after host", port)));
  }
  if (!port.empty()) {
    // Accumulation stops once past 65535, so a long run of digits cannot overflow. "70000" and "0"
    // both fail.
    unsigned long v = 0;
    for (const char c : port) {
      v = v * 10 + static_cast<unsigned long>(c - '0');
      if (v > 65535) break;
    }
    if (v == 0 || v > 65535) return fail(parseError(url, fmt::format("invalid port \":{}\" after host", port)));
    out.port = static_cast<std::uint16_t>(v);
    out.explicitPort = true;
  } else {
    out.port = scheme == "https" ? 443 : 80;
  }
  if (host.empty()) return fail(Error::invalidArgument("no Host in request URL"));
  for (const char c : host) out.host += lower(c);

  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (tail.empty() || tail.front() == '?') out.target.push_back('/');
  // Blanks and bytes outside ASCII cannot stand in a request line: they go percent-encoded.
  for (const char c : tail) {
    const auto u = static_cast<unsigned char>(c);
    // A space becomes "%20" and the byte 0xC3 becomes "%C3". Every other byte, '%' included, is
    // copied unchanged.
    if (c == ' ' || u >= 0x80) {
      out.target += fmt::format("%{:02X}", u);
    } else {
      out.target += c;
    }
  }
  return out;
}

}  // namespace zarvo::platform
