// Files, through the operating system's own calls. Paths are UTF-8 text.
//
// Appends are one append-mode write per call, so concurrent appenders (threads or processes)
// never interleave inside one write. Files are opened for one operation and closed on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zarvo::platform {

// Creates dir and its parents (0755). Success when it exists already.
Expected<void> makeDirs(const std::string& dir);
// The file's size, or empty when it does not exist.
Expected<std::optional<std::uint64_t>> fileSize(const std::string& path);
// Renames, replacing an existing file of the target name.
Expected<void> renameReplace(const std::string& from, const std::string& to);
// Creates an empty file (0644) only when none exists; never truncates.
Expected<void> createIfMissing(const std::string& path);
Expected<void> removeFile(const std::string& path);
// Opens path for appending (created 0644 when missing), writes data in one write, closes.
Expected<void> appendBytes(const std::string& path, std::string_view data);
// The whole file.
Expected<std::string> readFile(const std::string& path);

// The folder part of a path ("." when it has none).
std::string dirName(const std::string& path);

}  // namespace zarvo::platform
