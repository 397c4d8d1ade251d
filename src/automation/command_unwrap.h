// What a command line really runs, for the command policy: the program's name without its folder
// (and, on Windows, its case and file extension), the command a launcher such as env, sudo or
// timeout starts, and the commands of an interpreter's script (sh -c, cmd /c, powershell
// -Command or -EncodedCommand) split at their separators and substitutions.
//
// The reading errs on the side of finding more commands than the interpreter would run: each one
// found is only checked against the blocklists, so a false find costs a refusal, never a run.
// Nothing here recurses over its input; nesting is left to the caller's bounded work list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarvo::automation {

// How the host names programs: Windows ignores case and knows program file extensions.
enum class CommandDialect { Posix, Windows };

// The dialect of this build.
CommandDialect hostCommandDialect();

enum class ScriptKind { Posix, Cmd, PowerShell };

struct Script {
  ScriptKind kind = ScriptKind::Posix;
  std::string text;
};

// One command: its words, program first.
struct CommandWords {
  std::vector<std::string> argv;
  // Its words came from a language that ignores case (cmd, PowerShell).
  bool foldCase = false;
  // The targets of its output redirections, each as the line "> target".
  std::vector<std::string> redirects;
};

// What a program runs besides itself.
struct Unwrapped {
  // The program is a launcher or an interpreter.
  bool runsOthers = false;
  std::vector<CommandWords> commands;
  std::vector<Script> scripts;
};

// The command a launcher starts, or the script an interpreter runs; empty for other programs.
Unwrapped unwrapCommand(const CommandWords& cmd, CommandDialect d);

struct ScriptParts {
  std::vector<CommandWords> commands;
  // Command substitutions ($( ), backquotes, PowerShell's $( )), each a script of its own.
  std::vector<Script> nested;
};

// The script's commands, split at line ends, ";", "&", "|" (and, in cmd and PowerShell, at
// parentheses and braces), with quotes and escapes removed from their words.
ScriptParts splitScript(const Script& s);

// The program's name as the policy compares it: the folder part removed (at "/"; on Windows also
// at "\" and after a drive's ":"); on Windows also in lower case, trailing dots and blanks
// dropped, and one trailing ".exe", ".com", ".bat" or ".cmd" removed.
std::string programName(std::string_view program, CommandDialect d);

// Runs of white space as one space, without leading or trailing space.
std::string collapseSpace(std::string_view s);

// ASCII lower case.
std::string lowerAscii(std::string_view s);

// A line to match patterns against; folded lines are in lower case and are compared with the
// pattern in lower case.
struct CheckLine {
  std::string text;
  bool folded = false;
};

// The command's normalised lines: the program's name and the arguments with white space runs
// collapsed (in lower case on Windows or when the words came from cmd or PowerShell); for rm
// with recursive and force flags in any spelling also "rm -rf" and its operands, and for
// PowerShell's Remove-Item with -Recurse also "remove-item -recurse" and its paths; one line
// "> target" for each output redirection.
std::vector<CheckLine> normalisedLines(const CommandWords& c, CommandDialect d);

// Whether the program of this name runs other programs (a launcher or an interpreter).
bool runsOtherPrograms(std::string_view name);

// The program's name for telling launchers and interpreters: programName, or its Windows form
// where only that one names a launcher or interpreter (cmd.exe named on a POSIX host).
std::string wrapperName(std::string_view program, CommandDialect d);

// Decodes PowerShell's -EncodedCommand value: Base64 (white space ignored, padding optional) of
// UTF-16LE text. Empty when it is not Base64.
std::string decodeEncodedCommand(std::string_view value);

}  // namespace zarvo::automation
