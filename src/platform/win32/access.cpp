/*
 * Builds and reads the Windows access lists of the agent's folders and secret files. folderSddl
 * and secretSddl put fixed SYSTEM and Administrators entries together with an entry for the
 * process account, and SecurityDescriptor owns what that SDDL converts to. otherWriters reads a
 * path's owner and access list and names each account that could write there besides the trusted
 * ones. processUserSid feeds both halves: it supplies the owner entry of the SDDL and the self
 * that the write check excuses.
 */
#include "platform/win32/access.h"

#include <aclapi.h>  // after the gateway: it needs the macros <windows.h> defines
#include <sddl.h>

namespace zarvo::win32 {

std::wstring processUserSid() {
  // The account does not change for the life of the process.
  static const std::wstring sid = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
    DWORD size = 0;
    // This first call only learns the buffer size. It is expected to fail for want of a buffer, so
    // its result is not checked.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::wstring out;
    if (size > 0) {
      std::string buf(size, '\0');
      if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(user->User.Sid, &text)) {
          out = text;
          // ConvertSidToStringSidW allocates the text with LocalAlloc, so it must go back through
          // LocalFree.
          LocalFree(text);
        }
      }
    }
    CloseHandle(token);
    return out;
  }();
  return sid;
}

namespace {

// An entry of full control for the creating account, when its SID can be read.
std::wstring ownerEntry(const wchar_t* flags) {
  const std::wstring sid = processUserSid();
  // Without a SID the owner entry is left out, and only SYSTEM and Administrators (plus Users'
  // read entry on folders) remain.
  if (sid.empty()) return {};
  // For example, flags "OICI" and SID S-1-5-18 give "(A;OICI;FA;;;S-1-5-18)".
  return std::wstring(L"(A;") + flags + L";FA;;;" + sid + L")";
}

}  // namespace

std::wstring folderSddl() {
  // 0x1200a9: read data, read attributes and extended attributes, traverse, synchronize.
  return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" + ownerEntry(L"OICI") + L"(A;OICI;0x1200a9;;;BU)";
}

// Empty flags make the entries apply to the file alone, with nothing to inherit.
std::wstring secretSddl() { return L"D:P(A;;FA;;;SY)(A;;FA;;;BA)" + ownerEntry(L""); }

Expected<SecurityDescriptor> SecurityDescriptor::fromSddl(const std::wstring& sddl, const std::string& what) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    // The error code is read at once, before any other call can overwrite it.
    const DWORD err = GetLastError();
    return fail(lastError(err, what));
  }
  return SecurityDescriptor(sd);
}

SecurityDescriptor::~SecurityDescriptor() {
  // A moved-from descriptor holds null, so only one object frees the LocalAlloc'd block.
  if (sd_ != nullptr) LocalFree(sd_);
}

SECURITY_ATTRIBUTES SecurityDescriptor::attributes() const {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd_;
  // Handles created with these attributes are not passed to child processes.
  sa.bInheritHandle = FALSE;
  return sa;
}

PACL SecurityDescriptor::dacl() const {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted) || !present) return nullptr;
  return acl;
}

PSID SecurityDescriptor::owner() const {
  PSID sid = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd_, &sid, &defaulted)) return nullptr;
  return sid;
}

bool SecurityDescriptor::isProtected() const {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  return GetSecurityDescriptorControl(sd_, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
}

namespace {

std::wstring sidText(const void* sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(const_cast<void*>(sid), &text)) return {};
  std::wstring out = text;
  LocalFree(text);
  return out;
}

// SIDs are compared as exact strings, and an empty self matches nothing.
bool trustedWriter(const std::wstring& sid, const std::wstring& self) {
  static const wchar_t* const kTrusted[] = {
      L"S-1-5-18",                                                        // SYSTEM
      L"S-1-5-32-544",                                                    // Administrators
      L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
  };
  for (const wchar_t* t : kTrusted) {
    if (sid == t) return true;
  }
  return !self.empty() && sid == self;
}

}  // namespace

std::vector<std::wstring> otherWriterSids(const void* owner, const ACL* dacl, const std::wstring& self) {
  std::vector<std::wstring> out;
  // Empty SIDs (a failed conversion) and repeats are dropped, and first-seen order is kept.
  auto add = [&](std::wstring sid) {
    if (sid.empty() || trustedWriter(sid, self)) return;
    for (const auto& s : out) {
      if (s == sid) return;
    }
    out.push_back(std::move(sid));
  };
  if (owner != nullptr) add(sidText(owner));
  if (dacl == nullptr) {
    add(L"S-1-1-0");  // no list at all: everyone has every right
    return out;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Deny entries, and entries that only pass to children, are not weighed.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // For example, folderSddl's Users mask 0x1200a9 shares no bit with kWriteRights, so Users is
    // never listed for such a folder.
    if ((allowed->Mask & kWriteRights) == 0) continue;
    std::wstring sid = sidText(&allowed->SidStart);
    // CREATOR OWNER and OWNER RIGHTS stand for the owner, who is judged above.
    if (sid == L"S-1-3-0" || sid == L"S-1-3-4") continue;
    add(std::move(sid));
  }
  return out;
}

std::string accountName(const std::wstring& sid) {
  PSID bin = nullptr;
  // A SID that will not parse is reported as its own text.
  if (!ConvertStringSidToSidW(sid.c_str(), &bin)) return toUtf8(sid);
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLen = 256;
  DWORD domainLen = 256;
  SID_NAME_USE use{};
  const BOOL found = LookupAccountSidW(nullptr, bin, name, &nameLen, domain, &domainLen, &use);
  LocalFree(bin);
  // A failed lookup, such as a deleted account or a name longer than 256 characters, falls back to
  // the SID text.
  if (!found || nameLen == 0) return toUtf8(sid);
  const std::wstring full = domainLen > 0 ? std::wstring(domain, domainLen) + L"\\" + std::wstring(name, nameLen)
                                          : std::wstring(name, nameLen);
  return toUtf8(full);
}

Expected<std::vector<std::string>> otherWriters(const std::wstring& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &owner, nullptr, &dacl, nullptr, &sd);
  // GetNamedSecurityInfoW returns its error code rather than setting the last error.
  if (err != ERROR_SUCCESS) return fail(lastError(err, "read access list of " + toUtf8(path)));
  const std::vector<std::wstring> sids = otherWriterSids(owner, dacl, processUserSid());
  // owner and dacl point into sd, so sd is freed only after otherWriterSids has copied the SIDs
  // out as text.
  LocalFree(sd);
  std::vector<std::string> names;
  for (const auto& sid : sids) names.push_back(accountName(sid));
  return names;
}

}  // namespace zarvo::win32
