#include "automation/command_policy.h"

#include <algorithm>
#include <optional>

namespace zarvo::automation {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// One UTF-8 character at s[i] as a code point, and its length; an invalid byte counts as a
// character of its own, so "?" still consumes exactly one unit of the line.
std::pair<char32_t, std::size_t> decodeChar(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// A parsed bracket expression: its ranges, whether negated, and where the pattern goes on.
struct CharClass {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool negated = false;
  std::size_t end = 0;  // index just after the closing "]"

  bool matches(char32_t c) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
    return in != negated;
  }
};

// Parses the class starting at p[i] == '['; empty when malformed (unclosed, empty, a bare "-"
// or "]" where a character is due, a reversed range).
std::optional<CharClass> parseClass(std::string_view p, std::size_t i) {
  CharClass cls;
  ++i;
  if (i < p.size() && p[i] == '^') {
    cls.negated = true;
    ++i;
  }
  auto takeChar = [&](char32_t& out) {
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    const auto [c, n] = decodeChar(p, i);
    out = c;
    i += n;
    return true;
  };
  for (bool first = true;; first = false) {
    if (i >= p.size()) return std::nullopt;
    if (p[i] == ']' && !first) {
      cls.end = i + 1;
      return cls;
    }
    char32_t lo = 0, hi = 0;
    if (!takeChar(lo)) return std::nullopt;
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!takeChar(hi) || hi < lo) return std::nullopt;
    }
    cls.ranges.emplace_back(lo, hi);
  }
}

// The wildcard rule over the whole line; false for a malformed pattern.
bool wildcardMatch(std::string_view p, std::string_view s) {
  // Validate every class first: a malformed pattern fails this rule whatever the line.
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '[') {
      auto cls = parseClass(p, i);
      if (!cls) return false;
      i = cls->end - 1;
    }
  }
  // reach[i]: the pattern so far can match s[0, i). One row per pattern element, so time is the
  // product of the lengths and memory one row, whatever the line's length; no recursion.
  std::vector<char> reach(s.size() + 1, 0), next(s.size() + 1, 0);
  reach[0] = 1;
  for (std::size_t pi = 0; pi < p.size();) {
    std::fill(next.begin(), next.end(), 0);
    if (p[pi] == '*') {
      // Any run without a backslash: carry each reachable position forward until one.
      for (std::size_t i = 0; i <= s.size(); ++i) {
        next[i] = reach[i] || (i > 0 && next[i - 1] && s[i - 1] != '\\');
      }
      ++pi;
    } else {
      std::optional<CharClass> cls;
      if (p[pi] == '[') cls = parseClass(p, pi);
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (!reach[i]) continue;
        if (p[pi] == '?' || cls) {
          const auto [c, n] = decodeChar(s, i);
          if (p[pi] == '?' ? s[i] != '\\' : cls->matches(c)) next[i + n] = 1;
        } else if (p[pi] == s[i]) {
          next[i + 1] = 1;
        }
      }
      pi = cls ? cls->end : pi + 1;
    }
    reach.swap(next);
  }
  return reach[s.size()] != 0;
}

}  // namespace

const std::vector<std::string>& builtinBlocklist() {
  static const std::vector<std::string> list = {
      "rm -rf /", "rm -rf /*", "dd if=*", "mkfs*",  "fdisk*",         "shutdown*",        "reboot*",    "halt*",
      "poweroff*", "init 0",   "init 6",  ":(){ :|:& };:", "chmod -R 777 /", "chown -R * /", "> /dev/sda",
  };
  return list;
}

CommandPolicy defaultCommandPolicy() { return CommandPolicy{}; }

bool matchCommand(std::string_view pattern, std::string_view commandLine) {
  pattern = trimSpace(pattern);
  commandLine = trimSpace(commandLine);
  if (pattern == commandLine) return true;
  if (wildcardMatch(pattern, commandLine)) return true;
  if (!pattern.empty() && pattern.back() == '*') {
    return commandLine.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  return false;
}

std::string buildFullCommand(const std::string& command, const std::vector<std::string>& args) {
  std::string line = command;
  for (const auto& a : args) {
    line += ' ';
    line += a;
  }
  return line;
}

PolicyDecision CommandPolicy::IsAllowed(const std::string& command, const std::vector<std::string>& args) const {
  const std::string line = buildFullCommand(command, args);
  for (const auto* list : {&builtinBlocklist(), &Blocklist}) {
    for (const auto& pattern : *list) {
      if (matchCommand(pattern, line)) return {false, "blocked by policy: " + pattern};
    }
  }
  if (Allowlist.empty()) return {true, "no allowlist configured, allowed by default"};
  for (const auto& pattern : Allowlist) {
    if (matchCommand(pattern, line)) return {true, "matched allowlist: " + pattern};
  }
  return {false, "not in allowlist"};
}

}  // namespace zarvo::automation
