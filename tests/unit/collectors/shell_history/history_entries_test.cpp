#include "collectors/shell_history/history_entries.h"

#include <gtest/gtest.h>

namespace zarvo::collectors {
namespace {

using Cmds = std::vector<HistoryCommand>;

struct Case {
  const char* name;
  std::string bytes;
  bool final;
  Cmds commands;
  std::size_t consumed;  // npos: all of bytes
};

constexpr std::size_t kAll = std::string::npos;

TEST(HistoryEntries, FormsOfTheShellsAndWhatWaitsForMore) {
  const std::string meta = "\x83";  // zsh writes the bytes 0x83..0xa2 as 0x83 and the byte XOR 0x20
  const Case cases[] = {
      {"plain lines, CR LF, blanks", "ls -la\r\n  \n\t\n git status  \n", false, {{"ls -la", {}}, {"git status", {}}}, kAll},
      {"an unfinished line waits", "ls\necho hel", false, {{"ls", {}}}, 3},
      {"final takes it as it is", "ls\necho hel", true, {{"ls", {}}, {"echo hel", {}}}, kAll},
      {"bash time lines", "#1700000000\nls /tmp\n#1700000005\nid\n", false,
       {{"ls /tmp", 1700000000}, {"id", 1700000005}}, kAll},
      {"a time line waits for its command", "ls\n#1700000000\n", false, {{"ls", {}}}, 3},
      {"a time line with its command unfinished waits whole", "#1700000000\nwhoa", false, {}, 0},
      {"final drops a time line alone", "#1700000000\n", true, {}, kAll},
      {"a time line without a command is dropped", "#1700000000\n#1700000009\nid\n", false, {{"id", 1700000009}}, kAll},
      {"a comment is a command", "#1st try\n# 123\n", false, {{"#1st try", {}}, {"# 123", {}}}, kAll},
      {"zsh extended", ": 1700000000:0;echo a\n: 1700000003:2;sleep 2\n", false,
       {{"echo a", 1700000000}, {"sleep 2", 1700000003}}, kAll},
      {"zsh command of three lines", ": 1700000000:1;for i in 1 2\\\ndo echo $i\\\ndone\nid\n", false,
       {{"for i in 1 2\ndo echo $i\ndone", 1700000000}, {"id", {}}}, kAll},
      {"zsh command waits for its last line", "id\n: 1700000000:1;for i in 1 2\\\ndo echo $i\\\n", false, {{"id", {}}}, 3},
      {"final takes a zsh command whose next line never came", ": 1700000000:0;echo a\\\n", true,
       {{"echo a\\", 1700000000}}, kAll},
      {"zsh: two backslashes end the command", ": 1700000000:0;echo \\\\\nid\n", false,
       {{"echo \\\\", 1700000000}, {"id", {}}}, kAll},
      {"zsh metafied bytes read as typed", ": 1700000000:0;echo h\xc3" + meta + "\x89llo\n", false,
       {{"echo h\xc3\xa9llo", 1700000000}}, kAll},
      {"not zsh's head: a plain command", ": 17x:0;echo\n: 1:;x\n", false, {{": 17x:0;echo", {}}, {": 1:;x", {}}}, kAll},
      {"a time past year 9999 has none", "#999999999999\nls\n", false, {{"ls", {}}}, kAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HistoryChunk got = parseHistory(c.bytes, c.final);
    EXPECT_EQ(got.commands, c.commands);
    EXPECT_EQ(got.consumed, c.consumed == kAll ? c.bytes.size() : c.consumed);
    EXPECT_EQ(got.skippedLongLines, 0u);
  }
}

TEST(HistoryEntries, LineOverTheLimitIsSkippedWholeWithItsTime) {
  const std::string longLine(kMaxHistoryLineBytes + 1, 'x');
  const std::string exact(kMaxHistoryLineBytes, 'y');
  const std::string bytes = "#1700000000\n" + longLine + "\n" + exact + "\nid\n";
  const HistoryChunk got = parseHistory(bytes, false);
  EXPECT_EQ(got.commands, (Cmds{{exact, {}}, {"id", {}}}));
  EXPECT_EQ(got.consumed, bytes.size());
  EXPECT_EQ(got.skippedLongLines, 1u);
}

}  // namespace
}  // namespace zarvo::collectors
