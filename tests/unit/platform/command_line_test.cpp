// The Windows command-line quoting, as text. The Windows build also checks it against the
// system's own parser and a real child (win32/process_test.cpp).
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace zarvo::platform {
namespace {

TEST(WindowsCommandLineTest, QuotesOnlyWhatTheParserWouldSplitOrUnescape) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},                                 // an empty argument must still be there
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"new\nline", "\"new\nline\""},
      {"C:\\dir\\file", "C:\\dir\\file"},           // backslashes alone are literal
      {"\\", "\\"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},                  // a\"b: the backslash doubles, the quote escapes
      {"a\\\\b c", "\"a\\\\b c\""},                  // not before a quote: left as they are
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // before the closing quote: doubled
      {"end\\\\", "end\\\\"},
      {"x y\\\\", "\"x y\\\\\\\\\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"%PATH%&|<>^", "%PATH%&|<>^"},               // no shell reads it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted);
  }
}

TEST(WindowsCommandLineTest, ProgramInQuotesThenArgumentsSpaceSeparated) {
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\x.exe", {"a", "", "b c"}), "\"C:\\Program Files\\x.exe\" a \"\" \"b c\"");
  EXPECT_EQ(windowsCommandLine("x.exe", {}), "\"x.exe\"");
}

// cmd.exe runs each command of the line by the name it is given; a bare name is looked up in
// its current folder and on PATH, both of which a user may have planted a net.exe or ping.exe in.
TEST(WindowsCommandLineTest, ServiceRestartHelperNamesEveryProgramByItsSystemPath) {
  const std::string line = serviceRestartCommandLine("C:\\Windows\\system32", "ZARVOBrevanter");
  EXPECT_EQ(line,
            "\"C:\\Windows\\system32\\cmd.exe\" /d /s /c \""
            "\"C:\\Windows\\system32\\net.exe\" stop ZARVOBrevanter & "
            "\"C:\\Windows\\system32\\ping.exe\" -n 3 127.0.0.1 >nul & "
            "\"C:\\Windows\\system32\\net.exe\" start ZARVOBrevanter & "
            "\"C:\\Windows\\system32\\ping.exe\" -n 11 127.0.0.1 >nul & "
            "\"C:\\Windows\\system32\\net.exe\" start ZARVOBrevanter\"");
  // Each command cmd.exe runs, with the outer quotes /s takes off: a quoted full path first.
  const std::string inner = line.substr(line.find("/c \"") + 4, line.size() - line.find("/c \"") - 5);
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = inner.find(" & ", start);
    const std::string command = inner.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    SCOPED_TRACE(command);
    EXPECT_TRUE(command.starts_with("\"C:\\Windows\\system32\\"));
    if (amp == std::string::npos) break;
    start = amp + 3;
  }
  EXPECT_EQ(serviceRestartCommandLine("D:\\W\\", "s").substr(0, 17), "\"D:\\W\\cmd.exe\" /d");
}

}  // namespace
}  // namespace zarvo::platform
