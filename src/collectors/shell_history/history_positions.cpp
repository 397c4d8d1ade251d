/*
 * Stores per-file read positions for the history tail, together with an anchor that can confirm
 * the bytes just before a saved offset are unchanged. extendAnchor folds consumed bytes into
 * per-line segments with running FNV-1a hashes and trims them to a short tail. anchorMatches
 * rehashes candidate bytes against the hashed end of that tail. loadHistoryPositions and
 * saveHistoryPositions convert the position map to and from a JSON document with a "files" object.
 * The loader rejects an anchor longer than its offset.
 */
#include "collectors/shell_history/history_positions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collectors/shell_history/history_entries.h"
#include "core/env.h"
#include "core/json_writer.h"
#include "platform/build_info.h"
#include "platform/files.h"

namespace zarvo::collectors {

namespace {

constexpr std::size_t kAnchorMaxLines = 8;
constexpr std::uint64_t kAnchorMinBytes = 1024;

// The smallest run of last segments that holds kAnchorMinBytes, and never more than
// kAnchorMaxLines.
void trimAnchor(std::vector<AnchorSegment>& anchor) {
  // Drops segments from the front while more than one remains and either more than 8 remain or the
  // rest still hold 1024 bytes. Example: lengths 600, 500, 600 total 1700. Dropping 600 leaves
  // 1100, so it goes; dropping 500 would leave 600, so the result is 500, 600. The last segment is
  // always kept.
  std::uint64_t total = anchorLength(anchor);
  std::size_t drop = 0;
  while (anchor.size() - drop > 1 &&
         (anchor.size() - drop > kAnchorMaxLines || total - anchor[drop].length >= kAnchorMinBytes)) {
    total -= anchor[drop].length;
    ++drop;
  }
  anchor.erase(anchor.begin(), anchor.begin() + static_cast<std::ptrdiff_t>(drop));
}

// Accepts only lowercase digits, matching the "{:016x}" that saveHistoryPositions writes, so
// uppercase is rejected. At most 16 digits cannot overflow 64 bits.
std::optional<std::uint64_t> parseHex(const std::string& s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

Error malformed(const std::string& path, const std::string& why) {
  return Error::dataLoss("read " + path + ": " + why);
}

}  // namespace

// FNV-1a 64-bit continued from h, so a line split across two calls hashes the same as the whole
// line: fnv1a(fnv1a(seed, "a"), "b") equals fnv1a(seed, "ab").
std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Each segment is one line including its "\n". An incomplete last segment is continued by the next
// bytes instead of starting a new one.
void extendAnchor(std::vector<AnchorSegment>& anchor, std::string_view bytes) {
  while (!bytes.empty()) {
    if (anchor.empty() || anchor.back().complete) anchor.push_back({0, kFnvOffset, false});
    AnchorSegment& seg = anchor.back();
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
    seg.length += piece.size();
    // A line too long to be taken is never read back whole either: only its length is kept.
    if (seg.hash && seg.length <= kMaxHistoryLineBytes + 2) {
      seg.hash = fnv1a(*seg.hash, piece);
    } else {
      seg.hash.reset();
    }
    seg.complete = nl != std::string_view::npos;
    bytes.remove_prefix(piece.size());
  }
  trimAnchor(anchor);
}

std::uint64_t anchorLength(const std::vector<AnchorSegment>& anchor) {
  std::uint64_t total = 0;
  for (const auto& s : anchor) total += s.length;
  return total;
}

// Returns the index just after the last unhashed segment; for example, null at index 1 in four
// segments gives 2. Only the hashed run from there to the end can be checked.
std::size_t firstVerifiable(const std::vector<AnchorSegment>& anchor) {
  std::size_t i = anchor.size();
  while (i > 0 && anchor[i - 1].hash) --i;
  return i;
}

std::uint64_t verifiableLength(const std::vector<AnchorSegment>& anchor) {
  std::uint64_t total = 0;
  for (std::size_t i = firstVerifiable(anchor); i < anchor.size(); ++i) total += anchor[i].length;
  return total;
}

// bytes must be exactly that hashed tail. Each piece is rehashed from kFnvOffset, and its
// completeness must agree with whether it ends in "\n". An anchor that ends in an unhashed segment
// matches only empty bytes.
bool anchorMatches(const std::vector<AnchorSegment>& anchor, std::string_view bytes) {
  if (bytes.size() != verifiableLength(anchor)) return false;
  for (std::size_t i = firstVerifiable(anchor); i < anchor.size(); ++i) {
    const AnchorSegment& s = anchor[i];
    const std::string_view piece = bytes.substr(0, s.length);
    if (fnv1a(kFnvOffset, piece) != *s.hash) return false;
    if (s.complete != (!piece.empty() && piece.back() == '\n')) return false;
    bytes.remove_prefix(s.length);
  }
  return true;
}

std::string historyPositionsPath() {
  return platform::joinPath(Getenv("ZARVO_DATA_DIR", platform::defaultDataDir()), kHistoryPositionsFileName);
}

// A zero result from fileSize yields no positions. A file gone by the time it is read does the
// same. Missing keys and wrong types raise json exceptions, which the catch turns into data-loss
// errors.
Expected<HistoryPositions> loadHistoryPositions(const std::string& path) {
  auto size = platform::fileSize(path);
  if (!size) return fail(size.error());
  if (!*size) return HistoryPositions{};
  auto text = platform::readFile(path);
  if (!text) {
    if (text.error().isNotFound()) return HistoryPositions{};
    return fail(text.error());
  }
  HistoryPositions out;
  try {
    const auto doc = nlohmann::json::parse(*text);
    if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_object()) return fail(malformed(path, "no \"files\" object"));
    for (const auto& [name, f] : doc["files"].items()) {
      if (!f.is_object()) return fail(malformed(path, "entry of " + name + " is not an object"));
      HistoryPosition p;
      p.identity.volume = f.at("device").get<std::uint64_t>();
      p.identity.index = f.at("inode").get<std::uint64_t>();
      p.offset = f.at("offset").get<std::uint64_t>();
      p.midLine = f.at("mid_line").get<bool>();
      for (const auto& s : f.at("anchor")) {
        AnchorSegment seg;
        seg.length = s.at("length").get<std::uint64_t>();
        seg.complete = s.at("complete").get<bool>();
        if (s.contains("hash")) {
          seg.hash = parseHex(s["hash"].get<std::string>());
          if (!seg.hash) return fail(malformed(path, "bad hash in the entry of " + name));
        }
        p.anchor.push_back(seg);
      }
      // The anchor describes bytes before the offset, so it cannot be longer than the offset.
      if (anchorLength(p.anchor) > p.offset) return fail(malformed(path, "anchor longer than the offset of " + name));
      out.emplace(name, std::move(p));
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(malformed(path, e.what()));
  }
  return out;
}

// Hashes are written as 16 lowercase hex digits and omitted when null, which is what parseHex
// accepts on load. The directory is created before the file is written.
Expected<void> saveHistoryPositions(const std::string& path, const HistoryPositions& positions) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [name, p] : positions) {
    nlohmann::json anchor = nlohmann::json::array();
    for (const auto& s : p.anchor) {
      nlohmann::json seg{{"length", s.length}, {"complete", s.complete}};
      if (s.hash) seg["hash"] = fmt::format("{:016x}", *s.hash);
      anchor.push_back(std::move(seg));
    }
    files[name] = {{"device", p.identity.volume}, {"inode", p.identity.index}, {"offset", p.offset},
                   {"mid_line", p.midLine}, {"anchor", std::move(anchor)}};
  }
  auto text = toJson(nlohmann::json{{"files", std::move(files)}});
  if (!text) return fail(text.error());
  if (auto dir = platform::makeDirs(platform::dirName(path)); !dir) return dir;
  return platform::writeSecretFile(path, *text + "\n");
}

}  // namespace zarvo::collectors
