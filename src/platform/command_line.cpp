/*
 * Builds Windows command-line text: quotes single arguments for the C runtime's parser, joins a
 * program and its arguments, and composes the cmd.exe line that restarts a service.
 */
#include "platform/command_line.h"

#include <string>

namespace zarvo::platform {

std::string quoteWindowsArgument(std::string_view arg) {
  // An empty argument must still be quoted, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them; before our quote they double.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');  // the closing quote follows
  out += '"';
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"";
  line += program;
  line += '"';
  for (const auto& a : args) {
    line += ' ';
    line += quoteWindowsArgument(a);
  }
  return line;
}

std::string serviceRestartCommandLine(std::string_view systemDir, std::string_view name) {
  std::string dir(systemDir);
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  const std::string net = "\"" + dir + "net.exe\"";
  const std::string ping = "\"" + dir + "ping.exe\"";
  const std::string service = quoteWindowsArgument(name);
  const auto pause = [&](int seconds) { return ping + " -n " + std::to_string(seconds) + " 127.0.0.1 >nul"; };
  return "\"" + dir + "cmd.exe\" /d /s /c \"" + net + " stop " + service + " & " + pause(3) + " & " + net + " start " +
         service + " & " + pause(11) + " & " + net + " start " + service + "\"";
}

}  // namespace zarvo::platform
