// UTF-16LE bytes to UTF-8 text, for the raw buffers Windows hands back (event records, registry
// values). Portable, so the parsers that use it are tested on every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarvo {

// Decodes whole 16-bit little-endian units from data[0, size) up to the first 0 unit (an odd
// last byte is ignored): surrogate pairs combined, unpaired surrogates as U+FFFD.
std::string utf16leToUtf8(const std::uint8_t* data, std::size_t size);

}  // namespace zarvo
