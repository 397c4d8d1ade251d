// Trimming of queue lines. Every reader and writer of the queue files decides "blank" the same
// way, so a line one side skips is skipped by all of them.
#pragma once

#include <string_view>

namespace zarvo::pipeline {

// s without the white space around it: ASCII blanks (space, \t, \n, \v, \f, \r) and the Unicode
// White_Space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) in UTF-8. Invalid UTF-8 is never white space.
std::string_view trimSpace(std::string_view s);

// Whether nothing is left after trimSpace.
inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

}  // namespace zarvo::pipeline
