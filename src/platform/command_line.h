// The Windows command line: the one string CreateProcessW takes in place of an argument list.
//
// A Windows program splits its command line itself, almost always with the C runtime's rules
// (those of CommandLineToArgvW): arguments are separated by blanks; a double quote starts or
// ends a quoted part; 2n backslashes before a quote stand for n backslashes, 2n+1 for n and a
// literal quote; backslashes elsewhere are literal. The program name (argv[0]) is read without
// escapes, up to the next quote when it starts with one.
//
// Pure text work, kept apart from process creation so both builds test it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarvo::platform {

// One argument quoted so that the C runtime's parser reads back exactly it: left alone when it
// is not empty and has no blank or quote, else in quotes with its quotes and the backslashes
// before them (and before the closing quote) escaped.
std::string quoteWindowsArgument(std::string_view arg);

// The program name in quotes (it cannot hold a quote on Windows), then each argument quoted,
// separated by single spaces.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// The command line of the helper that restarts the service `name` from outside it: cmd.exe of
// `systemDir` stops the service, waits, and starts it twice (the second start covers a stop
// that returned before the process had ended). Every program is named by its full path under
// `systemDir`: cmd.exe looks a bare name up in its current folder and then on PATH, where a
// folder a user can write would give that user code run as SYSTEM. /d keeps the AutoRun
// commands of the registry out; /s /c takes the outer quotes off and runs the rest as written.
std::string serviceRestartCommandLine(std::string_view systemDir, std::string_view name);

}  // namespace zarvo::platform
