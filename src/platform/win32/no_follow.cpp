#include "platform/win32/no_follow.h"

namespace zarvo::win32 {

Expected<HANDLE> openForWriteNoFollow(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                                      SECURITY_ATTRIBUTES* sa) {
  HANDLE h = CreateFileW(toWide(path).c_str(), access, share, sa, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return fail(lastError(err, "open " + path));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const char* refused = nullptr;
  if (!GetFileInformationByHandle(h, &info)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return fail(lastError(err, "open " + path));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    refused = "is a symbolic link or junction, which is not written through";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    refused = "is a folder";
  } else if (info.nNumberOfLinks > 1) {
    refused = "has another hard link, which is not written through";
  }
  if (refused != nullptr) {
    CloseHandle(h);
    return fail(Error::permissionDenied("open " + path + ": " + refused));
  }
  return h;
}

}  // namespace zarvo::win32
