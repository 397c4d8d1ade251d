// Control characters from outside the agent: escaped in the plain log, so a value can neither
// forge a log line nor drive the terminal that shows it.
#include "core/control_text.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "fakes/test_support.h"

namespace zarvo {
namespace {

TEST(EscapeControlCharacters, WritesEachControlAsAnEscapeAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, Windows path", R"(C:\ProgramData\ZARVO-Brevanter\queue.jsonl)",
       R"(C:\ProgramData\ZARVO-Brevanter\queue.jsonl)"},
      {"line feed and carriage return", "a\nb\r\nc", R"(a\nb\r\nc)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"escape sequence", "\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
      {"NUL, DEL", std::string("a\0b\x7f", 4), R"(a\x00b\x7f)"},
      {"C1 control NEL and CSI in UTF-8", "a\xc2\x85" "b\xc2\x9b" "c", R"(a\u0085b\u009bc)"},
      {"UTF-8 letters and symbols stay", "Grüße ✓ 日本 😀", "Grüße ✓ 日本 😀"},
      {"a lone CSI byte", "a\x9b" "1m", R"(a\x9b1m)"},
      {"cut and overlong sequences", "\xe2\x9c" "x\xc0\xaf", R"(\xe2\x9cx\xc0\xaf)"},
      {"a surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeControlCharacters(c.in), c.out);
  }
}

TEST(PlainLog, AValueWithLineBreaksAndEscapesStaysOneLine) {
  testing::LogCapture log;
  // A mission name from the backend that tries to forge a second line and clear the screen.
  plainlog::logf("mission %s synced", "prod\nAPI Key Rotation: completed successfully\r\x1b[2J");
  plainlog::write("trailing line feed dropped\n");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(mission prod\nAPI Key Rotation: completed successfully\r\x1b[2J synced)");
  EXPECT_EQ(lines[1], "trailing line feed dropped");
}

}  // namespace
}  // namespace zarvo
