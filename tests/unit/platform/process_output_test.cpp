#include "platform/process_output.h"

#include <gtest/gtest.h>

namespace zarvo::platform {
namespace {

// Overlong lines cut once at the limit (one byte over it, so the reader can tell), their rest
// dropped up to the line end, whatever the chunking.
TEST(OutputSink, CutLongLinesHandsEachOverlongLineOnOnce) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"abcd\nabcdefgh\nxy\n"}, {"abcd", "abcde", "xy"}},
      {{"abc", "defghij", "klm\nok\n"}, {"abcde", "ok"}},
      {{"abcdefghij"}, {"abcde"}},                   // cut before the stream ended; nothing more
      {{"abcdefghijklmn", "opq", "\n", "z"}, {"abcde", "z"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ProcessSpec spec;
    spec.maxLineBytes = 4;
    spec.cutLongLines = true;
    spec.onLine = [&](OutputStream, std::string_view line) { got.emplace_back(line); };
    std::string captured;
    std::uint64_t counted = 0;
    OutputSink sink(OutputStream::Stdout, OutputMode::Lines, spec, captured, counted);
    for (const auto& chunk : c.chunks) sink.take(chunk);
    sink.finish();
    EXPECT_EQ(got, c.lines) << c.chunks[0];
  }
}

}  // namespace
}  // namespace zarvo::platform
