// Duration texts of the settings: any text either parses or is refused, and every parsed
// duration prints in the compact form that parses back to exactly the same duration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = zarvo::parseDuration(text);
  if (!d) return 0;
  const std::string printed = zarvo::formatDuration(*d);
  auto back = zarvo::parseDuration(printed);
  if (!back || *back != *d) {
    std::fprintf(stderr, "duration: %.*s -> %lld ns -> %s does not read back\n", static_cast<int>(size),
                 text.data(), static_cast<long long>(d->count()), printed.c_str());
    std::abort();
  }
  return 0;
}
