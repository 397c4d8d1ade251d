// A file written for the backend at a path it names: an ordinary file of the folder it lands in.
#include <algorithm>

#include "platform/files.h"
#include "platform/win32/win32.h"

namespace zarvo::platform {

Expected<void> writeSharedFile(const std::string& path, std::string_view data) {
  HANDLE h = CreateFileW(win32::toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "open " + path));
  }
  std::size_t off = 0;
  Expected<void> r;
  while (off < data.size()) {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, ask, &n, nullptr)) {
      const DWORD err = GetLastError();
      r = fail(win32::lastError(err, "write " + path));
      break;
    }
    off += n;
  }
  CloseHandle(h);
  return r;
}

}  // namespace zarvo::platform
