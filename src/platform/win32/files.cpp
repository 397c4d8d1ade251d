/*
 * Windows file-system operations: folders made with a restricted descriptor, path queries,
 * renames, whole-file reads, appends, in-place rewrites and a seekable reader. AppendFile,
 * InPlaceFile and FileReader keep their handle as std::intptr_t, converted through asHandle and
 * fromHandle; a move hands it over and leaves the source at -1, which the methods take as closed,
 * and destructors close whatever is still held. Appends in this process, through appendBytes or
 * AppendFile, take turns on one mutex. Write paths open through openForWriteNoFollow, while reads
 * and createIfMissing use CreateFileW.
 */
#include "platform/files.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/log.h"
#include "platform/win32/access.h"
#include "platform/win32/no_follow.h"
#include "platform/win32/win32.h"

namespace zarvo::platform {

namespace {

// Closes a file handle on every path.
class FileHandle {
 public:
  // INVALID_HANDLE_VALUE means nothing to close, so a failed CreateFileW result can be wrapped
  // directly; copying is deleted so each handle is closed once.
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (valid()) CloseHandle(h_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// A path that is missing or cannot be read counts as not a directory.
bool isDirectory(const std::wstring& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// {"A", "B"} gives "A, B"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// An existing folder keeps its rights (an operator may have set them on purpose), but one that
// other accounts can write to lets any of them plant an id, a key or queued events: said once
// per folder and process, with the accounts.
void warnIfOthersCanWrite(const std::string& dir) {
  // The set, under mu, records each folder once per process, so a repeat call returns before any
  // lookup; the lookup and warning run after the lock is released, and a failed lookup stays
  // silent and is not tried again.
  static std::mutex mu;
  static std::set<std::string> checked;
  {
    std::lock_guard lock(mu);
    if (!checked.insert(dir).second) return;
  }
  auto writers = otherFolderWriters(dir);
  if (writers && !writers->empty()) {
    plainlog::logf("WARNING: %s can write to folder %s: restrict it to SYSTEM and Administrators "
                   "(full control) and Users (read and execute)",
                   joined(*writers), dir);
  }
}

Error linkedFolder(const std::string& dir) {
  return Error::permissionDenied("mkdir " + dir +
                                 ": is a junction or symbolic link; the agent does not write through it");
}

// Builds parents first: for "C:\a\b" the call recurses to "C:\a" and then "C:\", which exists, so
// "C:\a" and "C:\a\b" are made in that order, each with sd. A relative "a" has parent ".", one
// character, so recursion stops there.
Expected<void> createDirs(const std::string& dir, const win32::SecurityDescriptor& sd) {
  const std::wstring w = win32::toWide(dir);
  if (isDirectory(w)) return {};
  const std::string parent = dirName(dir);
  if (parent != dir && parent.size() > 2) {  // stop at "C:" and "\\"
    auto r = createDirs(parent, sd);
    if (!r) return r;
  }
  SECURITY_ATTRIBUTES sa = sd.attributes();
  if (!CreateDirectoryW(w.c_str(), &sa)) {
    const DWORD err = GetLastError();
    // Another creator may win the race; an existing folder at that path counts as success.
    if (err == ERROR_ALREADY_EXISTS && isDirectory(w)) return {};
    return fail(win32::lastError(err, "mkdir " + dir));
  }
  return {};
}

}  // namespace

// Empty and "." need nothing. An existing folder is kept as is: refused if it is a junction or
// symbolic link, otherwise checked for other writers; only folders this call creates get
// folderSddl's descriptor.
Expected<void> makeDirs(const std::string& dir) {
  if (dir.empty() || dir == ".") return {};
  const std::wstring w = win32::toWide(dir);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(linkedFolder(dir));
    warnIfOthersCanWrite(dir);
    return {};
  }
  auto sd = win32::SecurityDescriptor::fromSddl(win32::folderSddl(), "mkdir " + dir);
  if (!sd) return fail(sd.error());
  return createDirs(dir, *sd);
}

// The reparse bit is checked first, so a junction to a folder reports Link, not Folder; only
// not-found errors mean Missing.
Expected<PathKind> pathKind(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(win32::toWide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return PathKind::Missing;
    return fail(win32::lastError(err, "stat " + path));
  }
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PathKind::Link;
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Folder : PathKind::File;
}

Expected<std::vector<std::string>> otherFolderWriters(const std::string& dir) {
  return win32::otherWriters(win32::toWide(dir));
}

// A missing file is an empty optional rather than an error; otherwise the size joins the two
// halves, so high 1 and low 5 give 4294967301.
Expected<std::optional<std::uint64_t>> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win32::toWide(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::uint64_t>();
    return fail(win32::lastError(err, "stat " + path));
  }
  return std::optional<std::uint64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

// MOVEFILE_WRITE_THROUGH makes the call return only once the move is on disk; an existing target
// is replaced.
Expected<void> renameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win32::toWide(from).c_str(), win32::toWide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "rename " + from + " " + to));
  }
  return {};
}

// CREATE_NEW never opens an existing file, so its contents stay untouched and both "exists" codes
// count as success; a new file is left empty and its handle closed on return.
Expected<void> createIfMissing(const std::string& path) {
  FileHandle h(CreateFileW(win32::toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return {};
    return fail(win32::lastError(err, "open " + path));
  }
  return {};
}

// A missing file is an error here, unlike in fileSize and pathKind.
Expected<void> removeFile(const std::string& path) {
  if (!DeleteFileW(win32::toWide(path).c_str())) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "remove " + path));
  }
  return {};
}

namespace {

// Windows places each write of an append-only handle whole at the end of the file. Wine does not
// for handles of one process used by several threads (it measured 7994 of 8000 lines kept), so
// the writes of this process also take turns; other processes still rely on the handle alone.
std::mutex& appendTurn() {
  // One mutex for the whole process, shared by appendBytes and AppendFile::write.
  static std::mutex mu;
  return mu;
}

}  // namespace

// Opened on each call with OPEN_ALWAYS, so a missing file is created; the turn is taken after the
// open, so only the write waits, and it is released before h closes because it was declared later.
// A short write counts as failure.
Expected<void> appendBytes(const std::string& path, std::string_view data) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands whole at the end of the file,
  // so appenders in other threads and processes never interleave inside one write.
  auto opened = win32::openForWriteNoFollow(path, FILE_APPEND_DATA | SYNCHRONIZE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
  if (!opened) return fail(opened.error());
  FileHandle h(*opened);
  DWORD written = 0;
  std::lock_guard turn(appendTurn());
  if (!WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
      written != data.size()) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "write " + path));
  }
  return {};
}

// Reads 64 KiB at a time until ReadFile reports zero bytes, which is end of file; the sharing
// flags let other handles keep writing, renaming or deleting meanwhile.
Expected<std::string> readFile(const std::string& path) {
  FileHandle h(CreateFileW(win32::toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "open " + path));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      const DWORD err = GetLastError();
      return fail(win32::lastError(err, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// "a" gives "."; "\x" gives "\"; "C:\x" gives "C:\"; "C:\a\b" gives "C:\a"; either separator
// counts, so "a/b" gives "a".
std::string dirName(const std::string& path) {
  const auto pos = path.find_last_of("\\/");
  if (pos == std::string::npos) return ".";
  if (pos == 0) return path.substr(0, 1);
  if (pos == 2 && path[1] == ':') return path.substr(0, 3);  // "C:\"
  return path.substr(0, pos);
}

namespace {

// Handles are kept as std::intptr_t, with -1 marking a closed object; INVALID_HANDLE_VALUE
// converts to the same -1.
HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t fromHandle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

}  // namespace

// OPEN_ALWAYS creates the file when missing; the AppendFile takes over the handle.
Expected<AppendFile> AppendFile::open(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: each write lands whole at the end of the file.
  auto h = win32::openForWriteNoFollow(path, FILE_APPEND_DATA | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
  if (!h) return fail(h.error());
  return AppendFile(fromHandle(*h), path);
}

AppendFile::AppendFile(AppendFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

// The target's own handle is closed first, its error dropped, before it takes o's.
AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    (void)close();
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

// Close errors are dropped here; callers who need them call close() first.
AppendFile::~AppendFile() { (void)close(); }

// Takes the same turn as appendBytes, so appends of this process never run side by side.
Expected<void> AppendFile::write(std::string_view data) {
  if (handle_ == -1) return fail(Error::invalidArgument("write " + path_ + ": file already closed"));
  DWORD written = 0;
  std::lock_guard turn(appendTurn());
  if (!WriteFile(asHandle(handle_), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
      written != data.size()) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "write " + path_));
  }
  return {};
}

// The handle is marked closed before CloseHandle, so a failed close is not retried and later calls
// return success.
Expected<void> AppendFile::close() {
  if (handle_ == -1) return {};
  HANDLE h = asHandle(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "close " + path_));
  }
  return {};
}

// The size at open starts size_, which rewrite uses to decide whether to cut the file.
Expected<InPlaceFile> InPlaceFile::open(const std::string& path) {
  // Shared for reading, writing and deleting like the other handles here, so readers of the
  // record and a later removal of the file are never refused while it is held.
  auto opened = win32::openForWriteNoFollow(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            OPEN_ALWAYS);
  if (!opened) return fail(opened.error());
  HANDLE h = *opened;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return fail(win32::lastError(err, "size of " + path));
  }
  return InPlaceFile(fromHandle(h), path, static_cast<std::uint64_t>(size.QuadPart));
}

InPlaceFile::InPlaceFile(InPlaceFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)), size_(o.size_) {
  o.handle_ = -1;
}

InPlaceFile& InPlaceFile::operator=(InPlaceFile&& o) noexcept {
  if (this != &o) {
    (void)close();
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    size_ = o.size_;
    o.handle_ = -1;
  }
  return *this;
}

InPlaceFile::~InPlaceFile() { (void)close(); }

// Each rewrite writes from offset 0 and then cuts anything past the new data: with size_ 100, 60
// bytes are written at 0 and the end set to 60; with 150 bytes, size_ becomes 150 and nothing is
// cut. size_ follows only writes through this object.
Expected<void> InPlaceFile::rewrite(std::string_view data) {
  if (handle_ == -1) return fail(Error::invalidArgument("write " + path_ + ": file already closed"));
  HANDLE h = asHandle(handle_);
  // On a handle opened without FILE_FLAG_OVERLAPPED the OVERLAPPED offset makes this a plain
  // synchronous write at that position.
  OVERLAPPED at{};
  DWORD written = 0;
  if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, &at) || written != data.size()) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "write " + path_));
  }
  if (data.size() > size_) size_ = data.size();
  if (data.size() < size_) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(data.size());
    if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
      const DWORD err = GetLastError();
      return fail(win32::lastError(err, "truncate " + path_));
    }
    size_ = data.size();
  }
  return {};
}

Expected<void> InPlaceFile::close() {
  if (handle_ == -1) return {};
  HANDLE h = asHandle(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "close " + path_));
  }
  return {};
}

// Opened with CreateFileW directly, with all sharing flags, so writes, renames and deletes of the
// file can go on while it is read.
Expected<FileReader> FileReader::open(const std::string& path) {
  HANDLE h = CreateFileW(win32::toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "open " + path));
  }
  return FileReader(fromHandle(h), path);
}

FileReader::FileReader(FileReader&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

// Closes its own handle directly before taking o's; close errors are not reported.
FileReader& FileReader::operator=(FileReader&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) CloseHandle(asHandle(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

FileReader::~FileReader() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
}

// Appends up to maxBytes, capped at 1 << 30, to out and returns the count, zero at end of file.
// With out at 10 bytes and a read of 100, out ends at 110 and 100 is returned; on failure out goes
// back to its old size.
Expected<std::size_t> FileReader::read(std::string& out, std::size_t maxBytes) {
  if (handle_ == -1) return fail(Error::invalidArgument("read " + path_ + ": file already closed"));
  const std::size_t old = out.size();
  const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(maxBytes, 1u << 30));
  // Read straight into the grown string: a plain resize first zero-filled every byte of it.
  DWORD n = 0;
  std::optional<DWORD> err;
  out.resize_and_overwrite(old + ask, [&](char* p, std::size_t) {
    if (!ReadFile(asHandle(handle_), p + old, ask, &n, nullptr)) {
      err = GetLastError();
      return old;
    }
    return old + n;
  });
  if (err) return fail(win32::lastError(*err, "read " + path_));
  return static_cast<std::size_t>(n);
}

namespace {
// Shared by both seeks; returns the new position counted from the file's start.
Expected<std::uint64_t> seekHandle(std::intptr_t handle, const std::string& path, std::int64_t offset, DWORD method) {
  if (handle == -1) return fail(Error::invalidArgument("seek " + path + ": file already closed"));
  LARGE_INTEGER distance{};
  distance.QuadPart = offset;
  LARGE_INTEGER at{};
  if (!SetFilePointerEx(asHandle(handle), distance, &at, method)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "seek " + path));
  }
  return static_cast<std::uint64_t>(at.QuadPart);
}
}  // namespace

// SetFilePointerEx takes a signed distance, so offsets above INT64_MAX are refused rather than
// turned negative.
Expected<std::uint64_t> FileReader::seekTo(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(Error::invalidArgument("seek " + path_ + ": offset out of range"));
  }
  return seekHandle(handle_, path_, static_cast<std::int64_t>(offset), FILE_BEGIN);
}

// Moving zero bytes from the end returns the file's current size as the position.
Expected<std::uint64_t> FileReader::seekToEnd() { return seekHandle(handle_, path_, 0, FILE_END); }

// Combines the volume serial, the 64-bit file index from its two halves and the creation time as
// one 64-bit FILETIME value.
Expected<FileIdentity> FileReader::identity() const {
  if (handle_ == -1) return fail(Error::invalidArgument("stat " + path_ + ": file already closed"));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(asHandle(handle_), &info)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "stat " + path_));
  }
  FileIdentity id;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.birth = (static_cast<std::uint64_t>(info.ftCreationTime.dwHighDateTime) << 32) | info.ftCreationTime.dwLowDateTime;
  return id;
}

}  // namespace zarvo::platform
