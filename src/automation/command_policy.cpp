#include "automation/command_policy.h"

#include <algorithm>
#include <optional>
#include <utility>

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
      // Windows: formatting, partitions, boot settings, shadow copies and backups, event logs,
      // free-space wiping, power, accounts.
      "format ?:*", "format ?:\\*", "Format-Volume*", "diskpart*", "bcdedit*", "vssadmin delete*",
      "wbadmin delete*", "wevtutil cl*", "cipher /w*", "Stop-Computer*", "Restart-Computer*", "Clear-EventLog*",
      "Remove-Item -Recurse ?:\\", "Remove-Item -Recurse ?:", "Remove-Item -Recurse ?:/",
      "Remove-Item -Recurse ?:\\[*]", "Remove-Item -Recurse \\", "net user * /add*", "net user * /del*",
      // Disks as dd targets, and wiping tools.
      "dd of=/dev/sd*", "dd * of=/dev/sd*", "dd of=/dev/nvme*", "dd * of=/dev/nvme*", "wipefs*", "shred*",
  };
  return list;
}

CommandPolicy defaultCommandPolicy() { return CommandPolicy{}; }

bool matchCommand(std::string_view pattern, std::string_view commandLine) {
  pattern = trimSpace(pattern);
  commandLine = trimSpace(commandLine);
  // Every rule is anchored at the start, so the pattern's literal head must begin the line: most
  // checks end here, however long the line.
  if (!commandLine.starts_with(pattern.substr(0, pattern.find_first_of("*?[")))) return false;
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

namespace {

// The first pattern (in list order) that matches one of the lines; folded lines are compared with
// the pattern in lower case.
const std::string* firstMatch(const std::vector<const std::string*>& patterns,
                              const std::vector<std::string>& lowered, const std::vector<CheckLine>& lines) {
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    for (const auto& line : lines) {
      if (matchCommand(line.folded ? lowered[i] : *patterns[i], line.text)) return patterns[i];
    }
  }
  return nullptr;
}

// Whether the pattern names the program: its first word is a literal program name (no wildcard)
// that normalises to the same name.
bool patternNames(const std::string& pattern, const std::string& command, CommandDialect d) {
  const std::string_view p = trimSpace(pattern);
  const std::string_view first = p.substr(0, p.find_first_of(" \t"));
  if (first.empty() || first.find_first_of("*?[") != std::string_view::npos) return false;
  return wrapperName(first, d) == wrapperName(command, d);
}

// The line as an allowlist sees it: white space collapsed; on Windows in lower case, and a
// program named without a folder also without its extension. A folder stays: an allowlist that
// names a program must not let a same-named one from elsewhere run.
std::string allowForm(const std::string& command, const std::vector<std::string>& args, CommandDialect d) {
  if (d != CommandDialect::Windows) return collapseSpace(buildFullCommand(command, args));
  const bool bare = command.find_first_of("/\\:") == std::string::npos;
  return lowerAscii(collapseSpace(buildFullCommand(bare ? programName(command, d) : command, args)));
}

std::optional<std::string> invalidCommandText(const std::string& command, const std::vector<std::string>& args) {
  // A NUL ends the text where the system hands it to the program, so the program would run
  // something other than what was checked.
  if (command.find('\0') != std::string::npos) return "invalid command: contains a NUL byte";
  if (std::any_of(command.begin(), command.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return "invalid command: contains a control character";
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      return "invalid argument " + std::to_string(i + 1) + ": contains a NUL byte";
    }
  }
  return std::nullopt;
}

}  // namespace

PolicyDecision CommandPolicy::IsAllowed(const std::string& command, const std::vector<std::string>& args) const {
  if (auto why = invalidCommandText(command, args)) return {false, *why};
  const std::string line = buildFullCommand(command, args);

  std::vector<const std::string*> patterns;
  for (const auto* list : {&builtinBlocklist(), &Blocklist}) {
    for (const auto& p : *list) patterns.push_back(&p);
  }
  std::vector<std::string> lowered;
  lowered.reserve(patterns.size());
  for (const auto* p : patterns) lowered.push_back(lowerAscii(*p));

  // Every command the line would run, breadth first: the line itself, then what its launchers
  // and interpreters start, each checked as a command line of its own.
  struct Item {
    bool isScript;
    CommandWords words;
    Script script;
    int depth;
  };
  std::vector<Item> work;
  work.push_back({false, CommandWords{{command}, false, {}}, {}, 0});
  work.front().words.argv.insert(work.front().words.argv.end(), args.begin(), args.end());
  int checked = 0;
  for (std::size_t next = 0; next < work.size(); ++next) {
    if (++checked > kMaxCheckedCommands) return {false, "command line too complex to check: more than " + std::to_string(kMaxCheckedCommands) + " commands"};
    const Item item = std::move(work[next]);
    if (item.depth > kMaxCommandNesting) {
      return {false, "command line too complex to check: commands nested more than " + std::to_string(kMaxCommandNesting) + " deep"};
    }
    std::vector<CheckLine> lines;
    if (item.isScript) {
      const bool fold = item.script.kind != ScriptKind::Posix || Dialect == CommandDialect::Windows;
      lines.push_back({item.script.text, false});
      const std::string collapsed = collapseSpace(item.script.text);
      lines.push_back({fold ? lowerAscii(collapsed) : collapsed, fold});
      ScriptParts parts = splitScript(item.script);
      for (auto& c : parts.commands) work.push_back({false, std::move(c), {}, item.depth});
      for (auto& s : parts.nested) work.push_back({true, {}, std::move(s), item.depth + 1});
    } else {
      std::string raw;
      for (std::size_t k = 0; k < item.words.argv.size(); ++k) raw += (k > 0 ? " " : "") + item.words.argv[k];
      lines.push_back({std::move(raw), false});
      for (auto& l : normalisedLines(item.words, Dialect)) lines.push_back(std::move(l));
      Unwrapped inner = unwrapCommand(item.words, Dialect);
      for (auto& c : inner.commands) work.push_back({false, std::move(c), {}, item.depth + 1});
      for (auto& s : inner.scripts) work.push_back({true, {}, std::move(s), item.depth + 1});
    }
    if (const std::string* hit = firstMatch(patterns, lowered, lines)) return {false, "blocked by policy: " + *hit};
  }

  if (Allowlist.empty()) return {true, "no allowlist configured, allowed by default"};
  const bool fold = Dialect == CommandDialect::Windows;
  const std::string form = allowForm(command, args, Dialect);
  const bool wrapper = runsOtherPrograms(wrapperName(command, Dialect));
  for (const auto& pattern : Allowlist) {
    const bool matched = matchCommand(pattern, line) || matchCommand(fold ? lowerAscii(pattern) : pattern, form);
    // A launcher or interpreter runs whatever it is given: only a pattern that names it lets it.
    if (matched && (!wrapper || patternNames(pattern, command, Dialect))) return {true, "matched allowlist: " + pattern};
  }
  return {false, "not in allowlist"};
}

}  // namespace zarvo::automation
