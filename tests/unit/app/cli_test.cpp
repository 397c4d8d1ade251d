/*
 * Checks that parseCommand picks a command only from an exact, case-sensitive first argument, that
 * the help text keeps its exact lines, and that the version line follows an environment override.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fakes/test_support.h"

namespace zarvo::app {
namespace {

TEST(Cli, OnlyTheExactFirstArgumentIsACommand) {
  struct Case {
    std::vector<const char*> args;
    Command want;
  } cases[] = {
      {{"agent"}, Command::Run},
      {{"agent", "-h"}, Command::Help},
      {{"agent", "--help"}, Command::Help},
      {{"agent", "-v"}, Command::Version},
      {{"agent", "--version", "status"}, Command::Version},
      {{"agent", "status", "--version"}, Command::Status},
      {{"agent", "--config-test"}, Command::ConfigTest},
      {{"agent", "install-service"}, Command::InstallService},
      {{"agent", "remove-service"}, Command::RemoveService},
      {{"agent", "--VERSION"}, Command::Run},
      {{"agent", "-V"}, Command::Run},
      {{"agent", "help"}, Command::Run},
      {{"agent", "Status"}, Command::Run},
      {{"agent", "--versio"}, Command::Run},
      {{"agent", "extra", "--help"}, Command::Run},
  };
  // Only args[1] decides: a recognised flag after another word is ignored, and near spellings or
  // other letter case fall back to Run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "<none>");
    EXPECT_EQ(parseCommand(static_cast<int>(c.args.size()), c.args.data()), c.want);
  }
}

TEST(Cli, HelpTextHasItsTwentyTwoLines) {
  const std::string help = helpText("/opt/zarvo/zarvo-agent");
  std::vector<std::string> lines;
  std::istringstream in(help);
  // lines[21] being empty means the text ends with a blank line, which getline returns as a last
  // empty element.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[0], "zarvo-brevanter - Security monitoring agent");
  EXPECT_EQ(lines[2], "Usage: /opt/zarvo/zarvo-agent [command]");
  EXPECT_EQ(lines[11], "  API_URL                     Backend API URL (default: https://api.zarvo.io/api/v1)");
  EXPECT_EQ(lines[12], "  OPENSEARCH_URL             OpenSearch URL (default: https://search.zarvo.io)");
  EXPECT_EQ(lines[17], "  METRICS_INTERVAL           Metrics collection interval (default: 30s)");
  EXPECT_EQ(lines[20], "For more information, visit: https://docs.zarvo.io/brevanter");
  EXPECT_EQ(lines[21], "");
  // install-service is parsed as a command in the table above but must not appear in the help.
  EXPECT_EQ(help.find("install-service"), std::string::npos);
}

TEST(Cli, VersionLineNamesTheBuildTarget) {
  {
    // With the variable unset the version reads "dev", and either platform suffix is accepted so
    // the test passes on both builds.
    testing::ScopedEnv unset("ZARVO_AGENT_VERSION", std::nullopt);
    const std::string v = versionLine();
    EXPECT_TRUE(v == "zarvo-brevanter dev (linux/amd64)\n" || v == "zarvo-brevanter dev (windows/amd64)\n") << v;
  }
  testing::ScopedEnv set("ZARVO_AGENT_VERSION", "2.0");
  // Only the first 20 characters are compared: program name, the version taken from the
  // environment, and a space, leaving the platform suffix free.
  EXPECT_EQ(versionLine().substr(0, 20), "zarvo-brevanter 2.0 ");
}

}  // namespace
}  // namespace zarvo::app
