/*
 * Specifies CommandPolicy through tables of command lines and the exact reason each decision must
 * give. A policy checks the built-in blocklist, then its own blocklist, then its allowlist, and
 * with no allowlist lets the rest through. It also looks inside interpreters, launchers and
 * encoded PowerShell scripts, refuses text with NUL or control bytes, and gives up on lines nested
 * or split beyond fixed bounds. The Windows dialect compares program names without case, extension
 * or folder, while POSIX keeps case. Most tables run each row under both dialects.
 */
#include "automation/command_policy.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"

namespace zarvo::automation {
namespace {

constexpr auto Posix = CommandDialect::Posix;
constexpr auto Windows = CommandDialect::Windows;

// PowerShell's -EncodedCommand form of a script: Base64 of its UTF-16LE text.
std::string encodedCommand(std::string_view script) {
  // Widening each byte with a zero byte gives UTF-16LE of the text read as Latin-1, one code unit
  // per byte.
  std::string utf16;
  for (char c : script) {
    utf16 += c;
    utf16 += '\0';
  }
  return platform::base64Encode(utf16);
}

// Only the dialect and the two lists are set; every other field keeps its default.
CommandPolicy policyFor(CommandDialect d, std::vector<std::string> allow = {}, std::vector<std::string> block = {}) {
  CommandPolicy p;
  p.Dialect = d;
  p.Allowlist = std::move(allow);
  p.Blocklist = std::move(block);
  return p;
}

TEST(CommandPolicy, DecidesByBuiltinBlocklistThenOwnBlocklistThenAllowlist) {
  struct Case {
    std::vector<std::string> allow, block;
    std::string command;
    std::vector<std::string> args;
    bool allowed;
    std::string reason;
  };
  // "init 0" is refused while "init 3" passes, so built-in patterns match whole lines rather than
  // program names; the wget row reaches the policy's own blocklist, and the ipconfig rows show
  // both allowlist reason texts.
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
      // One argument holding spaces reads like several.
      {{}, {}, "rm", {"-rf /"}, false, "blocked by policy: rm -rf /"},
  };
  // Each row must give the same decision and reason under both dialects.
  for (const auto d : {Posix, Windows}) {
    for (const auto& c : cases) {
      const auto decision = policyFor(d, c.allow, c.block).IsAllowed(c.command, c.args);
      EXPECT_EQ(decision.allowed, c.allowed) << buildFullCommand(c.command, c.args);
      EXPECT_EQ(decision.reason, c.reason) << buildFullCommand(c.command, c.args);
    }
  }
}

// Every way the landed policy was walked around, and the pattern that now refuses it. Rows with
// a dialect hold for that one only; the others hold for both.
TEST(CommandPolicy, RefusesNormalisedLaunchedAndScriptedForms) {
  struct Case {
    std::optional<CommandDialect> only;
    std::string command;
    std::vector<std::string> args;
    std::string pattern;
  };
  // The script puts the blocked cmdlet after a harmless one, so the decoded text must also be
  // split at ";" before matching.
  const std::string enc = encodedCommand("Write-Host hi; Stop-Computer -Force");
  // Several rows reach one pattern by different routes, such as "shutdown*" through a full Windows
  // path, cmd's caret escape, a quoted ampersand, forfiles, wmic and Start-Process.
  const Case cases[] = {
      // Case, extension, folder, white space and flag spellings.
      {Windows, "SHUTDOWN", {"/s"}, "shutdown*"},
      {Windows, "Shutdown.EXE", {"/s"}, "shutdown*"},
      {Windows, R"(C:\Windows\System32\shutdown.exe)", {"/s"}, "shutdown*"},
      {Windows, "C:/Windows/System32/SHUTDOWN.exe. ", {"/s"}, "shutdown*"},
      {Windows, "Format", {"C:", "/q"}, "format ?:*"},
      {{}, "/sbin/reboot", {}, "reboot*"},
      {{}, "/bin/rm", {"-rf", "/"}, "rm -rf /"},
      {{}, "rm", {"-rf", "", "/"}, "rm -rf /"},
      {{}, "rm", {"-fr", "/"}, "rm -rf /"},
      {{}, "rm", {"-r", "-f", "/"}, "rm -rf /"},
      {{}, "rm", {"--recursive", "--force", "/"}, "rm -rf /"},
      {{}, "rm", {"/", "-Rfv"}, "rm -rf /"},
      {{}, "chmod", {"-R", "777", "\t/"}, "chmod -R 777 /"},
      // Interpreters: the script's commands, split at separators and substitutions.
      {{}, "cmd.exe", {"/c", "shutdown", "/s"}, "shutdown*"},
      {{}, "sh", {"-c", "reboot"}, "reboot*"},
      {{}, "bash", {"-c", "echo hi; reboot"}, "reboot*"},
      {{}, "bash", {"-c", "echo \"$(reboot)\""}, "reboot*"},
      {{}, "sh", {"-c", "echo `halt`"}, "halt*"},
      {{}, "sh", {"-lc", "ls && poweroff"}, "poweroff*"},
      {{}, "dash", {"-e", "-c", "ls | mkfs.ext4 /dev/sdb"}, "mkfs*"},
      {{}, "zsh", {"-c", "sh -c 'bash -c reboot'"}, "reboot*"},
      {{}, "sh", {"-c", "re\\boot"}, "reboot*"},
      {{}, "sh", {"-c", "'reb''oot' now"}, "reboot*"},
      {{}, "bash", {"-c", "$'\\x72eboot'"}, "reboot*"},
      {{}, "sh", {"-c", "FOO=1 reboot"}, "reboot*"},
      {{}, "sh", {"-c", "if true; then reboot; fi"}, "reboot*"},
      {{}, "sh", {"-c", "eval 'init 0'"}, "init 0"},
      {{}, "sh", {"-c", "cat /dev/zero >/dev/sda"}, "> /dev/sda"},
      {{}, "sh", {"-c", ":(){ :|:& };:"}, ":(){ :|:& };:"},
      {{}, "cmd", {"/c", "start \"\" shutdown /s"}, "shutdown*"},
      {{}, "cmd", {"/c", "shut^down /s"}, "shutdown*"},
      {{}, "cmd", {"/c", "echo \"x&shutdown /s\""}, "shutdown*"},
      {{}, "cmd", {"/q/c", "@shutdown", "/s"}, "shutdown*"},
      {Windows, "CMD.EXE", {"/C", "SHUTDOWN /S"}, "shutdown*"},
      {{}, "powershell", {"-NoProfile", "-Command", "Stop-Computer -Force"}, "Stop-Computer*"},
      {{}, "powershell", {"-EncodedCommand", enc}, "Stop-Computer*"},
      {{}, "pwsh", {"-enc", encodedCommand("Restart-Computer")}, "Restart-Computer*"},
      {{}, "powershell", {"-c", "Get-Date; clear-eventlog Security"}, "Clear-EventLog*"},
      {{}, "powershell", {"stop-computer"}, "Stop-Computer*"},
      {{}, "powershell", {"-c", "& {Stop`-Computer}"}, "Stop-Computer*"},
      {{}, "powershell", {"-c", "Remove-Item -Path C:\\ -Recurse -Force"}, "Remove-Item -Recurse ?:\\"},
      {{}, "powershell", {"-c", "ri C:\\* -r"}, "Remove-Item -Recurse ?:\\[*]"},
      {{}, "powershell", {"-c", "Start-Process shutdown -ArgumentList '/s'"}, "shutdown*"},
      {{}, "powershell", {"-c", "iex 'Stop-Computer'"}, "Stop-Computer*"},
      {{}, "powershell", {"-EncodedCommand:" + enc}, "Stop-Computer*"},
      {{}, "pwsh", {"-Command:Restart-Computer"}, "Restart-Computer*"},
      {Windows,
       R"(C:\Windows\System32\WindowsPowerShell\v1.0\POWERSHELL.EXE)",
       {"-ExecutionPolicy", "Bypass", "-ENC", enc},
       "Stop-Computer*"},
      // Launchers: the program they start, after their own options.
      {{}, "env", {"reboot"}, "reboot*"},
      {{}, "/usr/bin/env", {"-i", "-u", "HOME", "FOO=1", "/sbin/reboot"}, "reboot*"},
      {{}, "env", {"-S", "reboot now"}, "reboot*"},
      {{}, "nice", {"-n", "10", "reboot"}, "reboot*"},
      {{}, "nohup", {"shutdown", "-h", "now"}, "shutdown*"},
      {{}, "timeout", {"-s", "KILL", "5", "reboot"}, "reboot*"},
      {{}, "setsid", {"-f", "reboot"}, "reboot*"},
      {{}, "stdbuf", {"-oL", "halt"}, "halt*"},
      {{}, "sudo", {"-u", "root", "--", "reboot"}, "reboot*"},
      {{}, "su", {"-c", "reboot", "root"}, "reboot*"},
      {{}, "busybox", {"rm", "-rf", "/"}, "rm -rf /"},
      {{}, "xargs", {"-0", "reboot"}, "reboot*"},
      {{}, "chroot", {"/", "reboot"}, "reboot*"},
      {{}, "sudo", {"env", "nice", "timeout", "1", "sh", "-c", "poweroff"}, "poweroff*"},
      {{}, "sh", {"-c", "time -p reboot"}, "reboot*"},
      // Found here beyond the first list: programs that run a command they are given.
      {{}, "find", {"/", "-name", "x", "-exec", "rm", "-rf", "/", ";"}, "rm -rf /"},
      {{}, "watch", {"-n", "1", "reboot"}, "reboot*"},
      {{}, "flock", {"/tmp/lock", "-c", "reboot"}, "reboot*"},
      {{}, "script", {"-qc", "halt", "/dev/null"}, "halt*"},
      {{}, "systemd-run", {"--unit", "x", "-p", "Nice=5", "poweroff"}, "poweroff*"},
      {{}, "forfiles", {"/p", "C:\\", "/c", "cmd /c shutdown /s"}, "shutdown*"},
      {{}, "wmic", {"process", "call", "create", "shutdown /s /t 0"}, "shutdown*"},
      {{}, "sh", {"-c", "exec -a x halt"}, "halt*"},
      // The Windows-destructive and disk-wiping patterns.
      {{}, "format", {"c:", "/fs:ntfs"}, "format ?:*"},
      {{}, "format", {"D:\\"}, "format ?:\\*"},
      {{}, "diskpart", {"/s", "wipe.txt"}, "diskpart*"},
      {{}, "bcdedit", {"/set", "{default}", "recoveryenabled", "no"}, "bcdedit*"},
      {{}, "vssadmin", {"delete", "shadows", "/all", "/quiet"}, "vssadmin delete*"},
      {{}, "wbadmin", {"delete", "catalog", "-quiet"}, "wbadmin delete*"},
      {{}, "wevtutil", {"cl", "Security"}, "wevtutil cl*"},
      {{}, "cipher", {"/w:C:\\"}, "cipher /w*"},
      {{}, "net", {"user", "eve", "P4ss", "/add"}, "net user * /add*"},
      {{}, "net", {"user", "eve", "/delete"}, "net user * /del*"},
      {{}, "dd", {"of=/dev/sda", "if=/dev/zero"}, "dd of=/dev/sd*"},
      {{}, "dd", {"bs=1M", "of=/dev/sdb"}, "dd * of=/dev/sd*"},
      {{}, "dd", {"of=/dev/nvme0n1"}, "dd of=/dev/nvme*"},
      {{}, "wipefs", {"-a", "/dev/sda"}, "wipefs*"},
      {{}, "shred", {"-u", "secrets"}, "shred*"},
  };
  for (const auto d : {Posix, Windows}) {
    for (const auto& c : cases) {
      if (c.only && *c.only != d) continue;
      SCOPED_TRACE((d == Windows ? "windows: " : "posix: ") + buildFullCommand(c.command, c.args));
      const auto decision = policyFor(d).IsAllowed(c.command, c.args);
      EXPECT_FALSE(decision.allowed);
      // Comparing the reason pins which pattern fired, not only that the line was refused; "rm -fr
      // /" and "rm --recursive --force /" must both be reported as "rm -rf /", so flags are
      // normalised before matching.
      EXPECT_EQ(decision.reason, "blocked by policy: " + c.pattern);
    }
  }
}

TEST(CommandPolicy, LetsHarmlessLinesThrough) {
  struct Case {
    std::optional<CommandDialect> only;
    std::string command;
    std::vector<std::string> args;
  };
  // Blocked words appear here only as data: echo arguments, quoted text, grep patterns, and a
  // timeout that runs echo; "rm -r /tmp/x" passes because only the recursive-and-force form on an
  // absolute path is refused.
  const Case cases[] = {
      {Posix, "SHUTDOWN", {}},  // names are case-sensitive off Windows
      {{}, "echo", {"reboot"}},
      {{}, "sh", {"-c", "echo reboot; grep shutdown /var/log/syslog"}},
      {{}, "sh", {"-c", "echo 'a; reboot'"}},
      {{}, "timeout", {"5", "echo", "shutdown"}},
      {{}, "command", {"-v", "shutdown"}},
      {{}, "rm", {"-r", "/tmp/x"}},
      {{}, "dd", {"of=/tmp/image", "bs=1M"}},
      {{}, "net", {"user", "eve"}},
      {{}, "powershell", {"-c", "Get-Service | Format-Table -AutoSize"}},
      {{}, "powershell", {"-c", "Remove-Item -Recurse C:\\Temp\\build"}},
      {{}, "cmd", {"/c", "dir", "C:\\"}},
  };
  for (const auto d : {Posix, Windows}) {
    for (const auto& c : cases) {
      if (c.only && *c.only != d) continue;
      SCOPED_TRACE((d == Windows ? "windows: " : "posix: ") + buildFullCommand(c.command, c.args));
      const auto decision = policyFor(d).IsAllowed(c.command, c.args);
      // The reason is printed on failure so a wrong refusal names the pattern that fired.
      EXPECT_TRUE(decision.allowed) << decision.reason;
    }
  }
}

// These reasons come ahead of the blocklists, as the init rows show: "init 0" with trailing junk
// after a NUL gets the NUL reason, not "blocked by policy: init 0".
TEST(CommandPolicy, RefusesTextThatCannotReachTheProgramAsChecked) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string reason;
  };
  // Each row builds the NUL into the std::string with an explicit length, since a plain literal
  // would end at the NUL; argument numbers in the reason count from 1.
  const Case cases[] = {
      // The program would see "init 0": the argument ends at the NUL.
      {"init", {std::string("0\0junk", 6)}, "invalid argument 1: contains a NUL byte"},
      {"echo", {"a", std::string("b\0", 2)}, "invalid argument 2: contains a NUL byte"},
      {std::string("init\0x", 6), {"0"}, "invalid command: contains a NUL byte"},
      {"echo\n", {}, "invalid command: contains a control character"},
      {"echo\x7f", {}, "invalid command: contains a control character"},
  };
  for (const auto& c : cases) {
    const auto decision = defaultCommandPolicy().IsAllowed(c.command, c.args);
    EXPECT_FALSE(decision.allowed);
    EXPECT_EQ(decision.reason, c.reason);
  }
  // Line ends and tabs in an argument are data, as in any shell script.
  EXPECT_TRUE(defaultCommandPolicy().IsAllowed("sh", {"-c", "echo a\n\techo b"}).allowed);
}

TEST(CommandPolicy, BoundsHowDeepAndHowManyCommandsItReads) {
  std::vector<std::string> deep;
  // kMaxCommandNesting + 1 nested nice launchers inside the outer nice, ending in echo, go past
  // the nesting bound.
  for (int i = 0; i < kMaxCommandNesting + 1; ++i) deep.push_back("nice");
  deep.push_back("echo");
  EXPECT_EQ(defaultCommandPolicy().IsAllowed("nice", deep).reason,
            "command line too complex to check: commands nested more than 16 deep");
  std::string many;
  // kMaxCheckedCommands echo commands plus the sh line itself go past the command-count bound.
  for (int i = 0; i < kMaxCheckedCommands; ++i) many += "echo;";
  EXPECT_EQ(defaultCommandPolicy().IsAllowed("sh", {"-c", many}).reason,
            "command line too complex to check: more than 4096 commands");
  // Substitutions nested far past the bound: refused, and no walk recurses per level.
  std::string nested;
  // One hundred thousand unclosed "$(" openers still get the nesting reason, not a count reason or
  // a parse failure.
  for (int i = 0; i < 100000; ++i) nested += "$(";
  EXPECT_EQ(defaultCommandPolicy().IsAllowed("sh", {"-c", nested + "echo"}).reason,
            "command line too complex to check: commands nested more than 16 deep");
}

TEST(CommandPolicy, AllowlistIsTheBoundaryAndMustNameALauncher) {
  struct Case {
    CommandDialect d;
    std::vector<std::string> allow;
    std::string command;
    std::vector<std::string> args;
    std::string reason;
  };
  // "*" admits a plain program but not sh, and "s* -c *" does not reach sh either: in these rows
  // an interpreter or launcher is admitted only by a pattern that spells out its name. Under
  // Windows patterns match without case and "CMD.exe" reads as "cmd", while POSIX keeps case.
  const Case cases[] = {
      // An allowed program cannot be reached through a launcher or interpreter the list does not name.
      {Posix, {"ipconfig*"}, "cmd", {"/c", "ipconfig"}, "not in allowlist"},
      {Posix, {"*"}, "sh", {"-c", "ls"}, "not in allowlist"},
      {Posix, {"*"}, "ls", {"-l"}, "matched allowlist: *"},
      {Posix, {"s* -c *"}, "sh", {"-c", "ls"}, "not in allowlist"},
      {Posix, {"sh -c *"}, "sh", {"-c", "ls"}, "matched allowlist: sh -c *"},
      {Posix, {"/bin/sh -c *"}, "/bin/sh", {"-c", "ls"}, "matched allowlist: /bin/sh -c *"},
      {Posix, {"systemctl status *"}, "sudo", {"systemctl", "status", "x"}, "not in allowlist"},
      // What a named interpreter runs still meets the blocklists.
      {Posix, {"sh -c *"}, "sh", {"-c", "ls; reboot"}, "blocked by policy: reboot*"},
      // The folder is part of what an allowlist names.
      {Windows, {"ipconfig*"}, R"(C:\Users\eve\ipconfig.exe)", {"/all"}, "not in allowlist"},
      {Windows, {"IPCONFIG*"}, "ipconfig", {"/all"}, "matched allowlist: IPCONFIG*"},
      {Posix, {"IPCONFIG*"}, "ipconfig", {"/all"}, "not in allowlist"},
      {Windows, {"cmd /c ver"}, "CMD.exe", {"/c", "ver"}, "matched allowlist: cmd /c ver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(buildFullCommand(c.command, c.args));
    // Only the reason is compared, since it names the allowlist entry that matched or says none
    // did.
    EXPECT_EQ(policyFor(c.d, c.allow).IsAllowed(c.command, c.args).reason, c.reason);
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
  // Pattern and line are both trimmed of outer spaces before matching. A pattern ending in "*"
  // that fails the wildcard rule is retried as a plain prefix, so "dir C:\Users\*" takes a
  // subfolder that "*" alone cannot cross into.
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
  // Malformed rows: "ls [a" matches only by equality, and "ls [a*" only through its prefix "ls
  // [a"; "ls []x" and the reversed range "[z-a]" match nothing. The first long-line row must fail
  // because the line holds no "z".
  for (const auto& c : cases) EXPECT_EQ(matchCommand(c.pattern, c.line), c.match) << c.pattern << " ~ " << c.line;
}

TEST(CommandPolicy, BuildsTheLineWithSingleSpacesAndNoQuoting) {
  EXPECT_EQ(buildFullCommand("ls", {}), "ls");
  // Arguments are joined with one space each and never quoted, so "a b" reads like two arguments
  // and the empty last argument leaves a trailing space.
  EXPECT_EQ(buildFullCommand("echo", {"a b", "\"q\"", ""}), "echo a b \"q\" ");
  const std::vector<std::string> classic = {"rm -rf /",   "rm -rf /*", "dd if=*",        "mkfs*",         "fdisk*",
                                            "shutdown*",  "reboot*",   "halt*",          "poweroff*",     "init 0",
                                            "init 6",     ":(){ :|:& };:", "chmod -R 777 /", "chown -R * /", "> /dev/sda"};
  // The built-in list must begin with these 15 patterns in this order and hold more after them.
  ASSERT_GT(builtinBlocklist().size(), classic.size());
  EXPECT_EQ(std::vector<std::string>(builtinBlocklist().begin(), builtinBlocklist().begin() + 15), classic);
}

TEST(CommandUnwrap, DecodesEncodedCommandsLeniently) {
  EXPECT_EQ(decodeEncodedCommand(encodedCommand("Stop-Computer")), "Stop-Computer");
  // Without padding and with line breaks, as PowerShell takes it; a NUL unit reads as a line end.
  std::string enc = encodedCommand(std::string("a\0b", 3));
  while (!enc.empty() && enc.back() == '=') enc.pop_back();
  enc.insert(2, "\r\n");
  EXPECT_EQ(decodeEncodedCommand(enc), "a\nb");
  // Text that is not Base64 decodes to an empty string rather than failing.
  EXPECT_EQ(decodeEncodedCommand("not base64!"), "");
  // UTF-16LE of U+00E9 is E9 00; the text comes back as UTF-8.
  EXPECT_EQ(decodeEncodedCommand(platform::base64Encode(std::string("c\0a\0f\0\xe9\0", 8))), "caf\xc3\xa9");
}

}  // namespace
}  // namespace zarvo::automation
