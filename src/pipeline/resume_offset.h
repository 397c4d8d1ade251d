// The resume offset of a work file: how far its flush has got, so that an outage or a kill does
// not make the next pass copy the unread rest or send accepted batches again.
//
// Format. A side file beside the work file, named the work file's path plus ".offset", holds one
// decimal byte offset and a "\n": the offset of the first line that the backend has not yet
// accepted (or that was not yet dead-lettered). Where a side file is made (the rotation, a bad
// one replaced) it is written whole through a temporary file and a rename over the old one. The
// flush worker then holds it open and overwrites it in place after every accepted batch, with
// one positional write of a fixed width (18 digits, leading zeros, and the "\n"): a rename per
// batch cost more CPU than the batch's events, and one write of the whole text cannot be torn by
// a kill. It is not synced, because a sync per batch would cost more than the batch: a side file
// lost in a crash only makes the next pass send from an earlier line again, never skip one.
//
// Lifecycle. The rotation writes offset 0 right after it renames a queue file to its work file
// (removing any stale side file first, so an old offset never applies to new data); the flush
// worker advances it. A work file sent in full stays, its offset at its end, until the next
// rotation: a line appended to it late (by a writer outside the agent whose file was opened
// before the rename) is then sent from there, and a file with nothing new is removed with its
// side file before the queue is renamed again. A
// work file without a side file is one from before offsets were kept (or from a crash between
// the rename and the first write): it is queued again whole, as before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/files.h"

namespace zarvo::pipeline {

// workPath + ".offset".
std::string resumeOffsetPath(const std::string& workPath);

// Replaces the side file of workPath with offset, through workPath + ".offset.tmp" and a rename
// over the old one (MoveFileEx replace semantics on Windows). An error leaves the old side file
// as it was.
Expected<void> saveResumeOffset(const std::string& workPath, std::uint64_t offset);

// The side file of one work file held open by its flush, each offset written over the last in
// place (see the format above). Opening creates the file when it is missing.
// Thread-safety: one task.
class ResumeOffsetWriter {
 public:
  static Expected<ResumeOffsetWriter> open(const std::string& workPath);

  // Records offset (below 10^18, as every file offset is) in one positional write.
  Expected<void> save(std::uint64_t offset);
  // Closes the side file, so that it can be removed.
  void close() { (void)file_.close(); }

 private:
  explicit ResumeOffsetWriter(platform::InPlaceFile file) : file_(std::move(file)) {}
  platform::InPlaceFile file_;
};

// The side file's text as an offset: decimal digits only, one optional "\n" after them, and a
// value that fits 63 bits. Anything else (blank, sign, spaces, letters, overflow) is empty.
std::optional<std::uint64_t> parseResumeOffset(std::string_view text);

// The offset in workPath's side file as it stands, 0 when there is none or it cannot be read:
// for figures only (the flush worker checks it against the file before it trusts it).
std::uint64_t recordedResumeOffset(const std::string& workPath);

// Whether the side file of workPath, a file of size bytes, records its end: every line of it is
// dealt with. The flush worker keeps such a file until the next rotation removes it, for writers
// outside the agent that opened the queue file before its rename and append to it late.
bool sentInFull(const std::string& workPath, std::uint64_t size);

// Whether workPath has a side file; an error when that cannot be told.
Expected<bool> hasResumeOffset(const std::string& workPath);

// Removes the side file of workPath; success when there is none.
Expected<void> removeResumeOffset(const std::string& workPath);

}  // namespace zarvo::pipeline
