// Files, through the operating system's own calls. Paths are UTF-8 text.
//
// Appends are one append-mode write per call, so concurrent appenders (threads or processes)
// never interleave inside one write. Files are opened for one operation and closed on every path.
//
// Every file written here is the agent's own (queue, work, offset, dead-letter, state, id, key,
// environment and bookmark files), except writeSharedFile's. On POSIX hosts one rule holds for
// all of them whatever the umask: files are created 0600 and the data folder 0700; a file is
// never written through a symbolic link, only a regular file is written (a FIFO never blocks the
// open), and as root only one that root owns. A file refused so fails with PermissionDenied.
// On Windows the protected access lists of the agent's folders and secrets play that part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zarvo::platform {

// Creates dir (0700 on POSIX; on Windows a protected access list: full control for SYSTEM,
// Administrators and the creating account, read and execute for Users) and its missing parents
// (0755 on POSIX whatever the umask, as they may be shared with other programs). Success when it
// exists already; an existing folder keeps its rights, and one warning per folder and process
// says so when others can write to it (on Windows naming the accounts other than SYSTEM,
// Administrators and the agent's own; on POSIX, as root, another owner, group or others). On
// Windows a dir that is a junction or a symbolic link is refused (PermissionDenied): what the
// agent writes there as SYSTEM would land where it points.
Expected<void> makeDirs(const std::string& dir);

// What a path names. On Windows a junction or symbolic link at its last part is Link (makeDirs
// refuses it); the Linux build follows links here.
enum class PathKind { Missing, File, Folder, Link };
Expected<PathKind> pathKind(const std::string& path);

// The accounts besides the system's own, the administrators and the one the agent runs as
// that can create, replace or remove entries in the folder, or change who may (on Windows by
// "DOMAIN\name"); empty when there are none.
Expected<std::vector<std::string>> otherFolderWriters(const std::string& dir);
// The file's size, or empty when it does not exist. On POSIX a symbolic link or anything but a
// regular file at path is an error (PermissionDenied), never followed.
Expected<std::optional<std::uint64_t>> fileSize(const std::string& path);
// Renames, replacing an existing file of the target name.
Expected<void> renameReplace(const std::string& from, const std::string& to);
// Creates an empty file only when nothing exists at path (not even a link); never truncates.
Expected<void> createIfMissing(const std::string& path);
Expected<void> removeFile(const std::string& path);
// Opens path for appending (created when missing), writes data in one write, closes.
// Every write here (appends, writeFile, AppendFile, InPlaceFile) refuses a path that is a link
// (on Windows a symbolic link, a junction, or a file with a second hard link) with
// PermissionDenied, and leaves what it links to untouched.
Expected<void> appendBytes(const std::string& path, std::string_view data);
// The whole file.
Expected<std::string> readFile(const std::string& path);
// Replaces the file's content with data (created when missing; an existing file keeps its
// permission bits).
Expected<void> writeFile(const std::string& path, std::string_view data);
// The same for a file written on the backend's behalf at a path it names (a playbook step):
// created 0644 before the umask, as any program's file, and opened as any program opens it.
Expected<void> writeSharedFile(const std::string& path, std::string_view data);
// Writes a secret: the data goes to a new file readable by its owner only (0600 on Linux; on
// Windows an access list of SYSTEM and Administrators), which then replaces path in one rename.
// A failure leaves an existing file at path as it was.
Expected<void> writeSecretFile(const std::string& path, std::string_view data);

// The folder part of a path ("." when it has none).
std::string dirName(const std::string& path);

// A file held open for appending, for callers that write many records per open. Each write()
// is one append-mode write that lands whole at the end of the file (O_APPEND on POSIX,
// FILE_APPEND_DATA on Windows), so appenders in other threads or processes never interleave
// inside one write. Closed on destruction.
// Thread-safety: one task.
class AppendFile {
 public:
  // Opens path for appending; created when missing. Never blocks for long.
  static Expected<AppendFile> open(const std::string& path);

  AppendFile(AppendFile&& o) noexcept;
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes data in one write. An error leaves the file open; earlier writes stay.
  Expected<void> write(std::string_view data);
  // Closes now and reports the close error; later calls do nothing.
  Expected<void> close();

 private:
  AppendFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;  // the OS handle; -1 once closed
  std::string path_;
};

// What tells one file from another at the same path, whatever its content: the device and
// inode on POSIX, the volume serial and file index on Windows, and the file's birth time where
// the file system keeps one (0 where not; in the system's own unit), since a freed inode number
// is soon given out again.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t birth = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A file read from its start in pieces, so a large file never sits whole in memory. Closed on
// destruction.
// Thread-safety: one task.
class FileReader {
 public:
  static Expected<FileReader> open(const std::string& path);

  FileReader(FileReader&& o) noexcept;
  FileReader& operator=(FileReader&& o) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Appends up to maxBytes of the next part of the file to out; the count appended, 0 at the end.
  Expected<std::size_t> read(std::string& out, std::size_t maxBytes);
  // Moves the read position to offset bytes from the start (past the end is allowed: reads then
  // find the end) and returns it.
  Expected<std::uint64_t> seekTo(std::uint64_t offset);
  // Moves the read position to the current end of the file and returns it.
  Expected<std::uint64_t> seekToEnd();
  // The identity of the file held open (not of whatever the path names by now).
  Expected<FileIdentity> identity() const;

 private:
  FileReader(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::string path_;
};

// A small file held open and rewritten whole, in place, with one positional write at offset 0
// per rewrite (pwrite on POSIX, WriteFile with an OVERLAPPED offset on Windows): for a record
// that changes often, where a temporary file and a rename per change would cost far more than
// the change. A rewrite shorter than the file's earlier text also cuts the file to its length
// (one more call, only then), so no old text is left behind it. Not atomic against a power loss;
// a process killed at any moment leaves either the old or the new text, since the write is one
// call. Closed on destruction.
// Thread-safety: one task.
class InPlaceFile {
 public:
  // Opens path for writing; created (empty) when missing, an existing text kept until the
  // first rewrite.
  static Expected<InPlaceFile> open(const std::string& path);

  InPlaceFile(InPlaceFile&& o) noexcept;
  InPlaceFile& operator=(InPlaceFile&& o) noexcept;
  InPlaceFile(const InPlaceFile&) = delete;
  InPlaceFile& operator=(const InPlaceFile&) = delete;
  ~InPlaceFile();

  // Makes data the file's whole content. An error leaves the file open.
  Expected<void> rewrite(std::string_view data);
  // Closes now and reports the close error; later calls do nothing.
  Expected<void> close();

 private:
  InPlaceFile(std::intptr_t handle, std::string path, std::uint64_t size)
      : handle_(handle), path_(std::move(path)), size_(size) {}
  std::intptr_t handle_ = -1;  // the OS handle; -1 once closed
  std::string path_;
  std::uint64_t size_ = 0;  // the file's length as this object last left it
};

}  // namespace zarvo::platform
