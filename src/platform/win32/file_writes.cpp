// Whole-file writes: plain replacement, and secrets written beside their target with an access
// list of SYSTEM, Administrators and the writing account only, then moved over it (a move on one volume keeps the
// file's own security descriptor), so a failure never leaves a half-written secret.
#include <algorithm>
#include <atomic>

#include "platform/files.h"
#include "platform/win32/access.h"
#include "platform/win32/no_follow.h"
#include "platform/win32/win32.h"

namespace zarvo::platform {

namespace {

Expected<void> writeAll(HANDLE h, const std::string& path, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, ask, &n, nullptr)) {
      const DWORD err = GetLastError();
      return fail(win32::lastError(err, "write " + path));
    }
    off += n;
  }
  return {};
}

}  // namespace

Expected<void> writeFile(const std::string& path, std::string_view data) {
  // Opened as it is and cut only once it is known not to be a link: CREATE_ALWAYS would empty
  // the file a hard link shares before anything could look at it.
  auto opened = win32::openForWriteNoFollow(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
  if (!opened) return fail(opened.error());
  HANDLE h = *opened;
  FILE_END_OF_FILE_INFO empty{};
  Expected<void> r;
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &empty, sizeof empty)) {
    const DWORD err = GetLastError();
    r = fail(win32::lastError(err, "truncate " + path));
  }
  if (r) r = writeAll(h, path, data);
  CloseHandle(h);
  return r;
}

Expected<void> writeSecretFile(const std::string& path, std::string_view data) {
  // Protected (no inherited entries): full access for SYSTEM, Administrators and this account.
  auto sd = win32::SecurityDescriptor::fromSddl(win32::secretSddl(), "open " + path);
  if (!sd) return fail(sd.error());
  SECURITY_ATTRIBUTES sa = sd->attributes();
  static std::atomic<unsigned> counter{0};
  const std::string tmp = path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
  const std::wstring wtmp = win32::toWide(tmp);
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD createErr = GetLastError();
  if (h == INVALID_HANDLE_VALUE) return fail(win32::lastError(createErr, "open " + path));
  auto r = writeAll(h, tmp, data);
  if (r && !FlushFileBuffers(h)) {
    const DWORD err = GetLastError();
    r = fail(win32::lastError(err, "sync " + tmp));
  }
  CloseHandle(h);
  if (r && !MoveFileExW(wtmp.c_str(), win32::toWide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    r = fail(win32::lastError(err, "rename " + tmp + " " + path));
  }
  if (!r) DeleteFileW(wtmp.c_str());
  return r;
}

}  // namespace zarvo::platform
