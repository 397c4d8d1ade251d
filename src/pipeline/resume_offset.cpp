/*
 * Keeps how far a work file's flush has got in a side file beside it. saveResumeOffset writes a
 * new side file whole, through a temporary file and a rename. ResumeOffsetWriter instead holds the
 * side file open and rewrites a fixed-width text over the same bytes for each batch. The remaining
 * functions read that text back, and treat a missing, unreadable or malformed file as offset 0 or
 * as "not sent in full".
 */
#include "pipeline/resume_offset.h"

#include <fmt/format.h>

#include "platform/files.h"

namespace zarvo::pipeline {

std::string resumeOffsetPath(const std::string& workPath) { return workPath + ".offset"; }

Expected<void> saveResumeOffset(const std::string& workPath, std::uint64_t offset) {
  const std::string side = resumeOffsetPath(workPath);
  const std::string tmp = side + ".tmp";
  if (auto w = platform::writeFile(tmp, fmt::format("{}\n", offset)); !w) return w;
  if (auto r = platform::renameReplace(tmp, side); !r) {
    (void)platform::removeFile(tmp);
    return r;
  }
  return {};
}

Expected<ResumeOffsetWriter> ResumeOffsetWriter::open(const std::string& workPath) {
  auto file = platform::InPlaceFile::open(resumeOffsetPath(workPath));
  if (!file) return fail(file.error());
  return ResumeOffsetWriter(std::move(*file));
}

Expected<void> ResumeOffsetWriter::save(std::uint64_t offset) {
  // Fixed width, so that every write covers the whole of the previous one's text.
  constexpr std::size_t kDigits = 18;
  // The largest 18-digit number, so the digit loop below never loses a leading digit.
  if (offset > 999'999'999'999'999'999ULL) {
    return fail(Error::invalidArgument(fmt::format("resume offset {} too large", offset)));
  }
  char text[kDigits + 1];
  // Fills from the right: 42 becomes sixteen '0's then "42", and the '\n' at index 18 makes 19
  // bytes in all.
  for (std::size_t i = kDigits; i-- > 0;) {
    text[i] = static_cast<char>('0' + offset % 10);
    offset /= 10;
  }
  text[kDigits] = '\n';
  return file_.rewrite(std::string_view(text, sizeof text));
}

std::optional<std::uint64_t> parseResumeOffset(std::string_view text) {
  // Only one newline is dropped: "5\n\n" keeps a '\n' that the digit check then refuses.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > 18) return std::nullopt;  // 18 digits always fit 63 bits
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::uint64_t recordedResumeOffset(const std::string& workPath) {
  auto text = platform::readFile(resumeOffsetPath(workPath));
  if (!text) return 0;
  return parseResumeOffset(*text).value_or(0);
}

bool sentInFull(const std::string& workPath, std::uint64_t size) {
  auto text = platform::readFile(resumeOffsetPath(workPath));
  if (!text) return false;
  const auto offset = parseResumeOffset(*text);
  return offset && *offset == size;
}

Expected<bool> hasResumeOffset(const std::string& workPath) {
  auto size = platform::fileSize(resumeOffsetPath(workPath));
  if (!size) return fail(size.error());
  return size->has_value();
}

Expected<void> removeResumeOffset(const std::string& workPath) {
  auto r = platform::removeFile(resumeOffsetPath(workPath));
  // A not-found error counts as success.
  if (!r && !r.error().isNotFound()) return r;
  return {};
}

}  // namespace zarvo::pipeline
