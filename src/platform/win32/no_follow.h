// Opening the agent's own files for writing without following a link planted at their name.
//
// The agent writes as SYSTEM in folders that a user may have been able to write before the agent
// protected them. A symbolic link or a junction there would send the write wherever it points,
// and a second hard link would make the write change another file. The open asks for the name
// itself (FILE_FLAG_OPEN_REPARSE_POINT) and looks at what it got before a byte is written or
// cut: a reparse point, a folder or a file with more than one name is refused.
#pragma once

#include <string>

#include "platform/win32/win32.h"

namespace zarvo::win32 {

// CreateFileW with `disposition` (OPEN_ALWAYS or OPEN_EXISTING; never one that truncates, since
// the check comes after the open), FILE_ATTRIBUTE_NORMAL and the refusal above
// (PermissionDenied, "open <path>: ..."). The caller closes the handle.
Expected<HANDLE> openForWriteNoFollow(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                                      SECURITY_ATTRIBUTES* sa = nullptr);

}  // namespace zarvo::win32
