// The agent's folders and secrets carry protected access lists on Windows (see files.cpp), so
// the POSIX owner checks have nothing to add here.
#include "platform/own_files.h"

#include "platform/files.h"

namespace zarvo::platform {

Expected<OwnFileText> readOwnFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  return OwnFileText{std::move(*text), std::nullopt};
}

Expected<std::optional<unsigned>> tightenOwnFile(const std::string&) { return std::optional<unsigned>(); }

void warnIfFolderIsShared(const std::string&) {}

}  // namespace zarvo::platform
