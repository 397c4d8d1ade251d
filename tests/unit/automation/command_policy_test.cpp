#include "automation/command_policy.h"

#include <gtest/gtest.h>

namespace zarvo::automation {
namespace {

TEST(CommandPolicy, DecidesByBuiltinBlocklistThenOwnBlocklistThenAllowlist) {
  struct Case {
    std::vector<std::string> allow, block;
    std::string command;
    std::vector<std::string> args;
    bool allowed;
    std::string reason;
  };
  const Case cases[] = {
      {{}, {}, "shutdown", {"/s", "/t", "0"}, false, "blocked by policy: shutdown*"},
      {{}, {}, "init", {"0"}, false, "blocked by policy: init 0"},
      {{}, {}, "init", {"3"}, true, "no allowlist configured, allowed by default"},
      {{}, {}, "ipconfig", {"/all"}, true, "no allowlist configured, allowed by default"},
      {{"ipconfig*"}, {}, "ipconfig", {"/all"}, true, "matched allowlist: ipconfig*"},
      {{"ipconfig*"}, {}, "whoami", {}, false, "not in allowlist"},
      // The built-in list wins over an allowlist that would let the line through.
      {{"rm*"}, {}, "rm", {"-rf", "/"}, false, "blocked by policy: rm -rf /"},
      // "*" spans slashes, so "rm -rf /*" refuses any absolute rm -rf.
      {{}, {}, "rm", {"-rf", "/tmp/x"}, false, "blocked by policy: rm -rf /*"},
      {{}, {}, "dd", {"if=/dev/zero", "of=/dev/sda"}, false, "blocked by policy: dd if=*"},
      {{}, {}, "chown", {"-R", "nobody", "/"}, false, "blocked by policy: chown -R * /"},
      {{}, {"curl*", "wget*"}, "wget", {"http://x"}, false, "blocked by policy: wget*"},
      // Matching is case-sensitive, and one argument holding spaces reads like several.
      {{}, {}, "SHUTDOWN", {}, true, "no allowlist configured, allowed by default"},
      {{}, {}, "rm", {"-rf /"}, false, "blocked by policy: rm -rf /"},
  };
  for (const auto& c : cases) {
    CommandPolicy p;
    p.Allowlist = c.allow;
    p.Blocklist = c.block;
    const auto d = p.IsAllowed(c.command, c.args);
    EXPECT_EQ(d.allowed, c.allowed) << buildFullCommand(c.command, c.args);
    EXPECT_EQ(d.reason, c.reason) << buildFullCommand(c.command, c.args);
  }
}

TEST(CommandPolicy, MatchesByEqualityWildcardThenPrefix) {
  // Long enough to overflow the stack of a recursive matcher.
  static const std::string longLine(1 << 20, 'a');
  struct Case {
    const char* pattern;
    const char* line;
    bool match;
  };
  const Case cases[] = {
      {"  reboot  ", "reboot", true},
      {"reboot*", "  reboot now ", true},
      // "*" and "?" never cross a backslash; the backslash is an ordinary character.
      {R"(dir C:\Users\*.txt)", R"(dir C:\Users\a.txt)", true},
      {R"(dir C:\Users\*.txt)", R"(dir C:\Users\sub\a.txt)", false},
      {R"(type C:\a?b)", R"(type C:\a\b)", false},
      {R"(type C:\a?b)", R"(type C:\axb)", true},
      // Ending in "*": the prefix rule takes what the wildcard rule refused.
      {R"(dir C:\Users\*)", R"(dir C:\Users\sub\a.txt)", true},
      {R"(dir C:\Users\*)", R"(dir C:\Other\a.txt)", false},
      // "?" is one character, also one of several bytes.
      {"echo caf?", "echo caf\xc3\xa9", true},
      {"ls [a-c]x", "ls bx", true},
      {"ls [^a-c]x", "ls bx", false},
      {"ls [^a-c]x", "ls dx", true},
      {"ls [ab]", "ls c", false},
      // Malformed patterns fail the wildcard rule only.
      {"ls [a", "ls [a", true},
      {"ls [a*", "ls [abc", true},
      {"ls []x", "ls ]x", false},
      {"ls [z-a]", "ls b", false},
      {"", "", true},
      {"*", "", true},
      {"", "ls", false},
      {"a*b*c*d*e*f*g*h*z", longLine.c_str(), false},
      {"a*", longLine.c_str(), true},
      {"*a", longLine.c_str(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchCommand(c.pattern, c.line), c.match) << c.pattern << " ~ " << c.line;
}

TEST(CommandPolicy, BuildsTheLineWithSingleSpacesAndNoQuoting) {
  EXPECT_EQ(buildFullCommand("ls", {}), "ls");
  EXPECT_EQ(buildFullCommand("echo", {"a b", "\"q\"", ""}), "echo a b \"q\" ");
  EXPECT_EQ(builtinBlocklist().size(), 15u);
  EXPECT_EQ(builtinBlocklist().front(), "rm -rf /");
  EXPECT_EQ(builtinBlocklist().back(), "> /dev/sda");
}

}  // namespace
}  // namespace zarvo::automation
