#include "platform/win32/access.h"

#include <aclapi.h>  // after the gateway: it needs the macros <windows.h> defines
#include <sddl.h>

namespace zarvo::win32 {

std::wstring processUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::wstring out;
  if (size > 0) {
    std::string buf(size, '\0');
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
      wchar_t* text = nullptr;
      if (ConvertSidToStringSidW(user->User.Sid, &text)) {
        out = text;
        LocalFree(text);
      }
    }
  }
  CloseHandle(token);
  return out;
}

namespace {

// An entry of full control for the creating account, when its SID can be read.
std::wstring ownerEntry(const wchar_t* flags) {
  const std::wstring sid = processUserSid();
  if (sid.empty()) return {};
  return std::wstring(L"(A;") + flags + L";FA;;;" + sid + L")";
}

}  // namespace

std::wstring folderSddl() {
  // 0x1200a9: read data, read attributes and extended attributes, traverse, synchronize.
  return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" + ownerEntry(L"OICI") + L"(A;OICI;0x1200a9;;;BU)";
}

std::wstring secretSddl() { return L"D:P(A;;FA;;;SY)(A;;FA;;;BA)" + ownerEntry(L""); }

Expected<SecurityDescriptor> SecurityDescriptor::fromSddl(const std::wstring& sddl, const std::string& what) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    const DWORD err = GetLastError();
    return fail(lastError(err, what));
  }
  return SecurityDescriptor(sd);
}

SecurityDescriptor::~SecurityDescriptor() {
  if (sd_ != nullptr) LocalFree(sd_);
}

SECURITY_ATTRIBUTES SecurityDescriptor::attributes() const {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd_;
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

bool SecurityDescriptor::isProtected() const {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  return GetSecurityDescriptorControl(sd_, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
}

bool usersCanWrite(const ACL* dacl) {
  if (dacl == nullptr) return true;  // no list at all: everyone has every right
  constexpr DWORD kWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER |
                                 GENERIC_WRITE | GENERIC_ALL;
  const WELL_KNOWN_SID_TYPE everyone[] = {WinBuiltinUsersSid, WinAuthenticatedUserSid, WinWorldSid};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWriteRights) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    for (const auto type : everyone) {
      if (IsWellKnownSid(sid, type)) return true;
    }
  }
  return false;
}

Expected<bool> usersCanWrite(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) return fail(lastError(err, "read access list of " + toUtf8(path)));
  const bool writable = usersCanWrite(dacl);
  LocalFree(sd);
  return writable;
}

}  // namespace zarvo::win32
