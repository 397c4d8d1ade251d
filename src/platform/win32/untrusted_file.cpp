/*
 * Opens a path for reading only when it names a regular file on a disk itself, and reads it at
 * explicit offsets. open refuses, in order, device and pipe namespaces, empty paths, non-disk
 * handles, directories and reparse points, then records the volume and file-index identity and the
 * size. The UntrustedFile owns the Win32 handle: a move hands it over and leaves -1 in the source,
 * and destruction closes it. readAt keeps no file position and appends what it reads to the
 * caller's string. Failures come back as Error values, with Win32 codes mapped by
 * win32::lastError.
 */
#include "platform/untrusted_file.h"

#include <algorithm>
#include <optional>

#include "platform/win32/win32.h"

namespace zarvo::platform {

namespace {

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

Error refused(const std::string& path, const std::string& why) {
  return Error::permissionDenied("open " + path + ": refused, " + why);
}

// Device and pipe namespaces ("\\.\pipe\x", "\\?\GLOBALROOT\Device\..."): opening a pipe
// connects to its server, so such a name is refused before anything is opened.
bool deviceNamespace(const std::string& path) {
  // Shorter strings cannot hold the four-character prefix.
  if (path.size() < 4) return false;
  // Either slash counts, so "\\.\pipe\x" and "//?/x" are both caught, while "C:\x" is not.
  const bool slashes = (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
  return slashes && (path[2] == '.' || path[2] == '?') && (path[3] == '\\' || path[3] == '/');
}

}  // namespace

Expected<UntrustedFile> UntrustedFile::open(const std::string& path) {
  if (path.empty()) return fail(Error::notFound("open: empty path"));
  if (deviceNamespace(path)) return fail(refused(path, "not a regular file"));
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself instead of what it names, so
  // that it can be refused; sharing everything lets the shell rename or replace the file.
  HANDLE h = CreateFileW(win32::toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // The last error is read at once, before building the message, so that later calls cannot
    // replace it.
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "open " + path));
  }
  // The handle is wrapped before the checks, so each refusal below closes it through the
  // destructor.
  UntrustedFile file(reinterpret_cast<std::intptr_t>(h), path, {}, 0);
  // Named pipes, consoles and character devices fail this check even when their names passed
  // deviceNamespace.
  if (GetFileType(h) != FILE_TYPE_DISK) return fail(refused(path, "not a regular file"));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "stat " + path));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail(refused(path, "not a regular file"));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(refused(path, "a link or junction (reparse point)"));
  }
  // Two 32-bit halves make the 64-bit index: high 0x1 and low 0x2 give 0x100000002.
  file.identity_ = {info.dwVolumeSerialNumber,
                    (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, 0};
  file.size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return file;
}

// Setting -1 in the source keeps its destructor from closing the handle now owned here.
UntrustedFile::UntrustedFile(UntrustedFile&& o) noexcept
    : handle_(o.handle_), path_(std::move(o.path_)), identity_(o.identity_), size_(o.size_) {
  o.handle_ = -1;
}

UntrustedFile& UntrustedFile::operator=(UntrustedFile&& o) noexcept {
  if (this != &o) {
    // The handle this object held is closed before it takes the other's, so it is not leaked.
    closeHandle();
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    identity_ = o.identity_;
    size_ = o.size_;
    o.handle_ = -1;
  }
  return *this;
}

UntrustedFile::~UntrustedFile() { closeHandle(); }

// Safe to call twice: the second call finds -1 and does nothing.
void UntrustedFile::closeHandle() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
  handle_ = -1;
}

Expected<std::size_t> UntrustedFile::readAt(std::uint64_t offset, std::string& out, std::size_t maxBytes) {
  if (handle_ == -1) return fail(Error::invalidArgument("read " + path_ + ": file already closed"));
  const std::size_t old = out.size();
  // One ReadFile is capped at 1 GiB so the count fits a DWORD: asking for 3 GiB reads at most 1
  // GiB, and the caller loops for the rest.
  const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(maxBytes, 1u << 30));
  std::optional<DWORD> err;
  DWORD n = 0;
  // The string grows by ask, and the lambda's return value trims it back to old + n, or to old on
  // failure, so out keeps only bytes actually read.
  out.resize_and_overwrite(old + ask, [&](char* p, std::size_t) {
    OVERLAPPED at{};
    // The offset travels in OVERLAPPED as two halves; without FILE_FLAG_OVERLAPPED the read stays
    // synchronous but starts at that offset.
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    if (!ReadFile(asHandle(handle_), p + old, ask, &n, &at)) {
      const DWORD e = GetLastError();
      n = 0;
      if (e != ERROR_HANDLE_EOF) err = e;  // a read at or past the end is the end, not a fault
      return old;
    }
    return old + n;
  });
  if (err) return fail(win32::lastError(*err, "read " + path_));
  // The number of bytes appended; 0 means the offset was at or past the end.
  return static_cast<std::size_t>(n);
}

}  // namespace zarvo::platform
