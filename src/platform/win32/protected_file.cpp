/*
 * Opens a file, confirms it is a disk file and not a directory, and only then reads it, up to a
 * size cap. Before reading, it checks the file's owner and access list, then the containing
 * folder's, with untrustedWriter. That check passes only when the owner and every allow entry that
 * grants the given write rights belong to a trusted account. trusted() compares a SID's string
 * form with a fixed list and with the SID of the account this process runs as. The same handle is
 * used for the checks and the read, and its FILE_SHARE_READ mode keeps other openers from writing
 * while it is held.
 */
#include "platform/protected_file.h"

#include "platform/win32/win32.h"

#include <aclapi.h>  // after the gateway: it needs the macros <windows.h> defines
#include <sddl.h>

#include <array>

#include "platform/win32/access.h"
#include "platform/win32/trusted_writers.h"

namespace zarvo::platform {

namespace {

// An empty result means the conversion failed, and trusted() then answers false.
std::wstring sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring out(text);
  LocalFree(text);
  return out;
}

// The account's name, for the error text; its SID when it has none.
std::string accountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  // The 256-character buffers make the lookup fail for longer names, and the SID text is used
  // instead.
  if (LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    // On success domainLen holds the domain's length, so zero gives the bare name and anything
    // else gives "DOMAIN\name".
    std::wstring full = domainLen > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return win32::toUtf8(full);
  }
  return win32::toUtf8(sidText(sid));
}

bool trusted(PSID sid) {
  static const std::array<std::wstring_view, 4> kTrusted = {
      L"S-1-5-18",      // SYSTEM
      L"S-1-5-32-544",  // Administrators
      L"S-1-5-80-956008885-3418522649-1831038044-1850952115-4109712520",  // TrustedInstaller
      L"S-1-3-4",       // OWNER RIGHTS: the owner, who is checked on its own
  };
  const std::wstring text = sidText(sid);
  if (text.empty()) return false;
  for (const auto t : kTrusted) {
    if (text == t) return true;
  }
  // The account this process runs as counts as trusted too.
  return text == win32::processUserSid();
}

}  // namespace

// The owner is checked first because an owner can rewrite the access list, and a null owner skips
// that check. Only access-allowed entries are examined, so deny entries and other entry types
// never make a writer trusted or untrusted. The first untrusted writer found gives the message,
// and an empty string means none was found.
std::string untrustedWriter(PSID owner, const ACL* dacl, DWORD rights, const std::string& what) {
  if (owner != nullptr && !trusted(owner)) return what + " is owned by " + accountName(owner);
  if (dacl == nullptr) return what + " has no access list: every user can change it";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Inherit-only entries apply to children, not to this object.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // An entry counts when its mask shares any bit with rights, not only when it holds all of
    // them.
    if ((allowed->Mask & rights) == 0) continue;
    // The SID is stored inline in the entry, starting at SidStart.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (!trusted(sid)) return what + " can be changed by " + accountName(sid);
  }
  return {};
}

namespace {

// owner and dacl point into the descriptor this frees, so they are valid only while it lives.
struct LocalMemory {
  PSECURITY_DESCRIPTOR p = nullptr;
  ~LocalMemory() {
    if (p != nullptr) LocalFree(p);
  }
};

}  // namespace

Expected<std::string> readAdminOnlyFile(const std::string& path, std::size_t maxBytes) {
  const std::wstring wide = win32::toWide(path);
  // READ_CONTROL is what lets GetSecurityInfo read the owner and access list through this handle.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return fail(Error::notFound("open " + path + ": " + win32::errorText(err)));
    }
    return fail(win32::lastError(err, "open " + path));
  }
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  if (GetFileType(h) != FILE_TYPE_DISK) return fail(Error::invalidArgument(path + " is not a regular file"));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "stat " + path));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(Error::invalidArgument(path + " is not a regular file"));
  }

  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMemory sd;
  DWORD err = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd.p);
  if (err != ERROR_SUCCESS) return fail(win32::lastError(err, "read access list of " + path));
  if (auto why = untrustedWriter(owner, dacl, kFileWriteRights, path); !why.empty()) {
    return fail(Error::permissionDenied(why));
  }
  // Whoever may remove entries of the folder could swap the file for another.
  std::wstring folder = wide;
  const auto sep = folder.find_last_of(L"\\/");
  // "C:\cfg\a.txt" gives sep 6 and the folder "C:\cfg". "C:\a.txt" gives sep 2 with ':' at index
  // 1, so 3 characters are kept and the folder is "C:\". A bare "a.txt" gives ".".
  folder = sep == std::wstring::npos ? L"." : folder.substr(0, sep == 2 && folder[1] == L':' ? 3 : sep);
  PSID folderOwner = nullptr;
  PACL folderDacl = nullptr;
  LocalMemory folderSd;
  err = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &folderOwner, nullptr, &folderDacl, nullptr, &folderSd.p);
  if (err != ERROR_SUCCESS) return fail(win32::lastError(err, "read access list of " + win32::toUtf8(folder)));
  if (auto why = untrustedWriter(folderOwner, folderDacl, kFolderWriteRights, "folder " + win32::toUtf8(folder));
      !why.empty()) {
    return fail(Error::permissionDenied(why));
  }

  std::string data;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD readErr = GetLastError();
      return fail(win32::lastError(readErr, "read " + path));
    }
    if (n == 0) break;
    data.append(buf, n);
    // The cap is checked after each chunk, so a file of exactly maxBytes passes and a larger one
    // fails once the total passes the cap.
    if (data.size() > maxBytes) {
      return fail(Error::invalidArgument(path + " is larger than " + std::to_string(maxBytes) + " bytes"));
    }
  }
  return data;
}

}  // namespace zarvo::platform
