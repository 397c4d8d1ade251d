// The command line: only the first argument is looked at, compared whole and case-sensitively.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::app {

enum class Command { Help, Version, Status, ConfigTest, InstallService, RemoveService, Run };

Command parseCommand(int argc, const char* const* argv);

// The 22-line help text; programPath is the first element of the argument list.
std::string helpText(std::string_view programPath);

// "zarvo-brevanter <version> (<os>/<arch>)\n" with ZARVO_AGENT_VERSION or "dev".
std::string versionLine();

}  // namespace zarvo::app
