// Checks made on untrusted JSON text before it is parsed or walked. Both run in one pass over
// the bytes, without recursion or allocation, so they are safe on any input.
#pragma once

#include <cstddef>
#include <string_view>

namespace zarvo {

// Whether the first JSON value of text opens more than limit objects and arrays inside each
// other. Brackets inside strings do not count; what follows the first value is not looked at,
// and malformed text is left to the parser (it counts what it sees).
bool jsonNestedDeeperThan(std::string_view text, std::size_t limit);

// Whether text is well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing past U+10FFFF, no sequence cut short.
bool isValidUtf8(std::string_view text);

}  // namespace zarvo
