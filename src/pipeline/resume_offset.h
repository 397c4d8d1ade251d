// The resume offset of a work file: how far its flush has got, so that an outage or a kill does
// not make the next pass copy the unread rest or send accepted batches again.
//
// Format. A side file beside the work file, named the work file's path plus ".offset", holds one
// decimal byte offset and a "\n": the offset of the first line that the backend has not yet
// accepted (or that was not yet dead-lettered). It is replaced whole through a temporary file
// and a rename over the old one after every accepted batch; it is not synced, because a sync
// per batch would cost more than the batch: a side file lost in a crash only makes the next pass
// send from an earlier line again, never skip one.
//
// Lifecycle. The rotation writes offset 0 right after it renames a queue file to its work file
// (removing any stale side file first, so an old offset never applies to new data); the flush
// worker advances it; the flush worker removes it after the work file it describes is gone. A
// work file without a side file is one from before offsets were kept (or from a crash between
// the rename and the first write): it is queued again whole, as before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zarvo::pipeline {

// workPath + ".offset".
std::string resumeOffsetPath(const std::string& workPath);

// Replaces the side file of workPath with offset, through workPath + ".offset.tmp" and a rename
// over the old one (MoveFileEx replace semantics on Windows). An error leaves the old side file
// as it was.
Expected<void> saveResumeOffset(const std::string& workPath, std::uint64_t offset);

// The side file's text as an offset: decimal digits only, one optional "\n" after them, and a
// value that fits 63 bits. Anything else (blank, sign, spaces, letters, overflow) is empty.
std::optional<std::uint64_t> parseResumeOffset(std::string_view text);

// Whether workPath has a side file; an error when that cannot be told.
Expected<bool> hasResumeOffset(const std::string& workPath);

// Removes the side file of workPath; success when there is none.
Expected<void> removeResumeOffset(const std::string& workPath);

}  // namespace zarvo::pipeline
