#include "platform/self_update.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "platform/crypto.h"
#include "platform/win32/win32.h"

#include <sddl.h>  // after the gateway: it needs the macros <windows.h> defines

namespace zarvo::platform {

namespace {

// The SID of the account this process runs as, in its string form.
Expected<std::wstring> currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "OpenProcessToken"));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    const DWORD err = GetLastError();
    CloseHandle(token);
    return fail(win32::lastError(err, "GetTokenInformation"));
  }
  CloseHandle(token);
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "ConvertSidToStringSidW"));
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace

Expected<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      const DWORD err = GetLastError();
      return fail(win32::lastError(err, "GetModuleFileNameW"));
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win32::toUtf8(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Expected<std::string> makePrivateTempDir(std::string_view prefix) {
  wchar_t base[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, base);
  if (n == 0 || n > MAX_PATH + 1) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "GetTempPathW"));
  }
  auto sid = currentUserSid();
  if (!sid) return fail(sid.error());
  // Protected: full access for SYSTEM, Administrators and this account, inherited by the files.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd;
  const std::string baseDir = win32::toUtf8(base);
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto random = secureRandomBytes(8);
    if (!random) {
      LocalFree(sd);
      return fail(random.error());
    }
    const std::string dir = baseDir + std::string(prefix) + hexLower(*random);
    if (CreateDirectoryW(win32::toWide(dir).c_str(), &sa)) {
      LocalFree(sd);
      return dir;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) {
      LocalFree(sd);
      return fail(win32::lastError(err, "mkdir " + dir));
    }
  }
  LocalFree(sd);
  return fail(Error::alreadyExists("mkdir: no free name in " + baseDir));
}

void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(win32::toWide(dir)), ec);
}

Expected<NewFile> NewFile::create(const std::string& path) {
  // No security attributes: the handle is not inheritable, and the file takes the private
  // folder's access list.
  HANDLE h = CreateFileW(win32::toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "open " + path));
  }
  return NewFile(reinterpret_cast<std::intptr_t>(h), path);
}

NewFile::NewFile(NewFile&& o) noexcept : handle_(std::exchange(o.handle_, -1)), path_(std::move(o.path_)) {}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    (void)close();
    handle_ = std::exchange(o.handle_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

NewFile::~NewFile() { (void)close(); }

Expected<void> NewFile::write(std::string_view data) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  std::size_t off = 0;
  while (off < data.size()) {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, ask, &n, nullptr)) {
      const DWORD err = GetLastError();
      return fail(win32::lastError(err, "write " + path_));
    }
    off += n;
  }
  return {};
}

Expected<void> NewFile::close() {
  if (handle_ == -1) return {};
  const HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  if (!CloseHandle(h)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "close " + path_));
  }
  return {};
}

Expected<void> createFileExclusive(const std::string& path, std::string_view data) {
  auto f = NewFile::create(path);
  if (!f) return fail(f.error());
  if (auto w = f->write(data); !w) return w;
  return f->close();
}

Expected<void> setFileMode(const std::string&, unsigned) { return {}; }

Expected<void> copyFileWithPermissions(const std::string& src, const std::string& dst) {
  // CopyFileW carries the file's attributes over, which is what permission bits are here.
  if (!CopyFileW(win32::toWide(src).c_str(), win32::toWide(dst).c_str(), FALSE)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "copy " + src + " " + dst));
  }
  return {};
}

Expected<void> installProgramFile(const std::string& source, const std::string& target) {
  // A running program's file cannot be overwritten or removed, but it can be renamed: move it
  // aside (the file left from the previous update no longer runs and can go), then move the new
  // file in, and put the old one back when that fails.
  const std::wstring wtarget = win32::toWide(target);
  const std::wstring aside = win32::toWide(target + ".old");
  DeleteFileW(aside.c_str());
  if (!MoveFileExW(wtarget.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "rename " + target + " " + target + ".old"));
  }
  if (!MoveFileExW(win32::toWide(source).c_str(), wtarget.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    MoveFileExW(aside.c_str(), wtarget.c_str(), 0);
    return fail(win32::lastError(err, "rename " + source + " " + target));
  }
  return {};
}

Expected<void> restoreProgramFile(const std::string& backup, const std::string& target) {
  if (GetFileAttributesW(win32::toWide(target).c_str()) != INVALID_FILE_ATTRIBUTES) return {};
  if (!CopyFileW(win32::toWide(backup).c_str(), win32::toWide(target).c_str(), TRUE)) {
    const DWORD err = GetLastError();
    return fail(win32::lastError(err, "copy " + backup + " " + target));
  }
  return {};
}

bool fileExists(const std::string& path) {
  return GetFileAttributesW(win32::toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Service managers of other systems are never looked for here: a name on the search path or a
// file under the drive root may have been put there by any local user.
std::optional<std::string> findOnPath(std::string_view) { return std::nullopt; }

Error execSelf(const std::string&) { return Error::unsupported("not supported by windows"); }

}  // namespace zarvo::platform
