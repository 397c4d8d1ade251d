// Access lists of the agent's own folders and secret files.
#pragma once

#include <string>
#include <vector>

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
  // Its access list (null when it has none) and owner (null when it names none); whether the
  // list is protected from inheritance.
  PACL dacl() const;
  PSID owner() const;
  PSECURITY_DESCRIPTOR get() const { return sd_; }
  bool isProtected() const;

 private:
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The rights that let an account put something of its own in a folder or a file, or give
// itself that right: create, replace or remove entries (write and append data), delete a child,
// change the access list or the owner.
inline constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER |
                                      GENERIC_WRITE | GENERIC_ALL;

// The accounts that an owner and an access list let write (kWriteRights) besides SYSTEM,
// Administrators, TrustedInstaller (the owner of the system's own folders) and `self` (the
// account the agent runs as): the owner when it is none of those (an owner may always rewrite
// the access list), then every account of an allowed entry that applies to the object itself,
// each once, as string SIDs. A missing access list lets everyone write ("S-1-1-0").
std::vector<std::wstring> otherWriterSids(const void* owner, const ACL* dacl, const std::wstring& self);
// An account's name, "DOMAIN\name" (or the bare name when it has no domain), else the SID text.
std::string accountName(const std::wstring& sid);
// The other writers of the folder or file at path, by name, for the account this process runs as.
Expected<std::vector<std::string>> otherWriters(const std::wstring& path);

}  // namespace zarvo::win32
