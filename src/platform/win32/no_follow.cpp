/*
 * Opens a file for writing without following a reparse point at its name, then inspects the opened
 * object before returning it. The open flags make CreateFileW open a link or junction itself, and
 * two handle queries then read its attributes and link count. A reparse point, a folder or a file
 * with more than one hard link is closed and refused with PermissionDenied. A failed query also
 * closes the handle.
 */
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
  // Two small queries rather than GetFileInformationByHandle, which also asks the volume for
  // its serial number: that made every append under Wine three times as slow.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    const DWORD err = GetLastError();
    // The handle is closed before failing so it does not leak.
    CloseHandle(h);
    return fail(lastError(err, "open " + path));
  }
  const char* refused = nullptr;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    refused = "is a symbolic link or junction, which is not written through";
  } else if (standard.Directory) {
    refused = "is a folder";
  } else if (standard.NumberOfLinks > 1) {
    refused = "has another hard link, which is not written through";
  }
  if (refused != nullptr) {
    CloseHandle(h);
    return fail(Error::permissionDenied("open " + path + ": " + refused));
  }
  return h;
}

}  // namespace zarvo::win32
