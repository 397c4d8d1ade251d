// The word-at-a-time skips stop exactly where a byte-by-byte scan would, for every byte value at
// every place in a word (and for every pair of neighbours, whose borrows could mislead the
// word tests), and never read past the text.
#include "core/json_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvo::json_bytes {
namespace {

bool stopsCheck(unsigned char b) { return b < 0x20 || b == '"' || b == '\\'; }
bool stopsWriter(unsigned char b, bool html) {
  return b < 0x20 || b == '"' || b == '\\' || b >= 0x80 || (html && (b == '<' || b == '>' || b == '&'));
}

TEST(JsonBytes, SkipsStopNoLaterThanTheFirstByteThatNeedsAttention) {
  // Every byte value at each place of the first three words of a 24-byte run of plain text,
  // starting from several offsets, so the word boundaries fall everywhere.
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < 24; ++at) {
      for (std::size_t from = 0; from <= at && from < 9; ++from) {
        std::string s(24, 'a');
        s[at] = static_cast<char>(b);
        const auto byte = static_cast<unsigned char>(b);
        const std::size_t check = skipPlainStringBytes(s.data(), from, s.size());
        const std::size_t plain = skipBytesToCopy(s.data(), from, s.size(), false);
        const std::size_t html = skipBytesToCopy(s.data(), from, s.size(), true);
        // Never past a byte that needs attention, and never short of the word that holds it.
        auto expectStop = [&](std::size_t got, bool stops, const char* which) {
          SCOPED_TRACE(::testing::Message() << which << " byte " << b << " at " << at << " from " << from);
          EXPECT_GE(got, from);
          EXPECT_LE(got, s.size());
          if (stops) {
            // Exactly at the byte, unless it is in the last short word, left to the byte loop.
            EXPECT_LE(got, at);
            if (got != at) {
              EXPECT_GT(got + 8, s.size());
            }
          } else {
            EXPECT_GT(got + 8, s.size());  // ran to the last short word
          }
        };
        expectStop(check, stopsCheck(byte), "check");
        expectStop(plain, stopsWriter(byte, false), "writer");
        expectStop(html, stopsWriter(byte, true), "html writer");
      }
    }
  }
}

TEST(JsonBytes, TheFirstOfTwoNeighbouringBytesIsFound) {
  // A byte below a test's bound borrows from the next one; the stop must still be the first
  // byte that needs attention, whatever follows it.
  for (int b = 0; b < 256; ++b) {
    for (int c = 0; c < 256; ++c) {
      for (const std::size_t at : {0u, 3u, 6u, 7u}) {  // two whole words: every stop is exact
        std::string s(16, 'a');
        s[at] = static_cast<char>(b);
        s[at + 1] = static_cast<char>(c);
        auto first = [&](auto stops) {
          for (std::size_t k = 0; k < s.size(); ++k) {
            if (stops(static_cast<unsigned char>(s[k]))) return k;
          }
          return s.size();
        };
        SCOPED_TRACE(::testing::Message() << "bytes " << b << ", " << c << " at " << at);
        EXPECT_EQ(skipPlainStringBytes(s.data(), 0, s.size()), first(stopsCheck));
        EXPECT_EQ(skipBytesToCopy(s.data(), 0, s.size(), false),
                  first([](unsigned char x) { return stopsWriter(x, false); }));
        EXPECT_EQ(skipBytesToCopy(s.data(), 0, s.size(), true),
                  first([](unsigned char x) { return stopsWriter(x, true); }));
      }
    }
  }
}

TEST(JsonBytes, ShortTextsAreLeftToTheByteLoop) {
  const std::string s = "abcdefg";  // under one word
  for (std::size_t from = 0; from <= s.size(); ++from) {
    EXPECT_EQ(skipPlainStringBytes(s.data(), from, s.size()), from);
    EXPECT_EQ(skipBytesToCopy(s.data(), from, s.size(), true), from);
  }
}

}  // namespace
}  // namespace zarvo::json_bytes
