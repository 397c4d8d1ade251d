// The two small JSON helpers of the queue pipeline: the per-line check of the flush worker and
// the JSON string literal of the dead-letter line.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::pipeline {

// Whether text starts with one JSON object (white space before it allowed) or the literal
// null, and the first character after it, white space skipped, is absent, "]" or "}". Arrays,
// strings, numbers, true and false, malformed or truncated input, a number too large for a
// 64-bit float, nesting deeper than 10000 and empty text all give false. Invalid UTF-8 inside
// strings is accepted. Runs in one pass without recursion or allocation beyond the nesting
// stack; safe on hostile input.
bool IsValidJSON(std::string_view text);

// text as a JSON string literal, quotes included, as the standard writer writes it ("<", ">",
// "&" as \u003c, \u003e, \u0026; invalid UTF-8 bytes as \ufffd).
std::string SafeJSONString(std::string_view text);

}  // namespace zarvo::pipeline
