// Access lists of the agent's own folders and secret files.
#pragma once

#include <string>

#include "platform/win32/win32.h"

namespace zarvo::win32 {

// The string SID of the account this process runs as ("S-1-5-18" as SYSTEM); empty when the
// token cannot be read.
std::wstring processUserSid();

// The Windows form of 0755 for a folder the agent creates: protected (nothing inherited from
// the parent, whose entries may let every user create files), full control for SYSTEM,
// Administrators and the creating account, read and execute for Users; files and folders
// created inside inherit it.
std::wstring folderSddl();
// A secret file: protected, full control for SYSTEM, Administrators and the creating account
// (a console agent run without elevation must read its own key back).
std::wstring secretSddl();

// A security descriptor built from SDDL text, freed on destruction.
class SecurityDescriptor {
 public:
  static Expected<SecurityDescriptor> fromSddl(const std::wstring& sddl, const std::string& what);
  SecurityDescriptor(SecurityDescriptor&& o) noexcept : sd_(o.sd_) { o.sd_ = nullptr; }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(SecurityDescriptor&&) = delete;
  ~SecurityDescriptor();
  // Security attributes pointing at this descriptor, for CreateFileW and CreateDirectoryW.
  SECURITY_ATTRIBUTES attributes() const;
  // Its access list (null when it has none); whether it is protected from inheritance.
  PACL dacl() const;
  bool isProtected() const;

 private:
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// Whether an access list lets Users, Authenticated Users or Everyone create or replace
// entries in the folder it guards (a missing access list counts as yes).
bool usersCanWrite(const ACL* dacl);
// The same for the folder at path.
Expected<bool> usersCanWrite(const std::wstring& path);

}  // namespace zarvo::win32
