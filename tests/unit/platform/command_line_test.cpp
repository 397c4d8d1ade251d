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

}  // namespace
}  // namespace zarvo::platform
