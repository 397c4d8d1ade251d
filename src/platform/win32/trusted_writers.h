// Who besides the administrators may change a file or folder, from its owner and access list:
// the check behind readAdminOnlyFile, apart from the system calls so it can be tested on
// descriptors built for the purpose (Wine reports the same access list for every file).
#pragma once

#include <string>

#include "platform/win32/win32.h"

namespace zarvo::platform {

// <windows.h>'s DELETE is undefined by the gateway (it collides with our names).
inline constexpr DWORD kDeleteRight = 0x00010000L;
// Rights that let their holder change a file's content, replace it or change who may.
inline constexpr DWORD kFileWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | kDeleteRight | GENERIC_WRITE | GENERIC_ALL;
// Rights on a folder that let their holder remove or replace an entry of it.
inline constexpr DWORD kFolderWriteRights = FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | kDeleteRight | GENERIC_ALL;

// Why an account other than SYSTEM, Administrators, TrustedInstaller and this process's own can
// use one of rights on the object (what names it in the text), or empty when none can. A missing
// access list counts as everyone's; entries that only pass to children are not the object's.
std::string untrustedWriter(PSID owner, const ACL* dacl, DWORD rights, const std::string& what);

}  // namespace zarvo::platform
