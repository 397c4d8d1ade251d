// Shell history bytes, as any user can write them: parsing never reads past the input, takes
// everything when told the writer is done, and gives the same commands however the bytes were
// split between passes at the point where a pass stopped. The anchor of the bytes read is the
// same whether they came in one piece or two.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/shell_history/history_entries.h"
#include "collectors/shell_history/history_positions.h"
#include "pipeline/line_text.h"

using namespace zarvo::collectors;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "history text: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const HistoryChunk whole = parseHistory(bytes, true);
  if (whole.consumed != bytes.size()) broken("a final parse left bytes");
  for (const auto& c : whole.commands) {
    if (c.command.empty() || zarvo::pipeline::trimSpace(c.command) != c.command) broken("an untrimmed command");
    if (c.command.size() > kMaxHistoryLineBytes) broken("a command over the limit");
  }
  const HistoryChunk first = parseHistory(bytes, false);
  if (first.consumed > bytes.size()) broken("consumed past the end");
  HistoryChunk rest = parseHistory(bytes.substr(first.consumed), true);
  std::vector<HistoryCommand> joined = first.commands;
  joined.insert(joined.end(), rest.commands.begin(), rest.commands.end());
  if (joined != whole.commands) broken("a pass boundary changed the commands");

  std::vector<AnchorSegment> one, two;
  extendAnchor(one, bytes);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  extendAnchor(two, bytes.substr(0, cut));
  extendAnchor(two, bytes.substr(cut));
  if (one != two) broken("the anchor depends on how the bytes came");
  const std::uint64_t length = verifiableLength(one);
  if (length > size || !anchorMatches(one, bytes.substr(size - length))) broken("the anchor does not match its bytes");
  return 0;
}
