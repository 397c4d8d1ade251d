// The registry through RegOpenKeyExW, RegEnumKeyExW and RegQueryValueExW.
#include "platform/win32/win32.h"

#include "platform/registry.h"
#include "platform/win32/access.h"

namespace zarvo::platform {
namespace {

// Owns an open HKEY and closes it on destruction, and copying is deleted so that only one object
// closes it.
class Win32RegistryKey final : public RegistryKey {
 public:
  explicit Win32RegistryKey(HKEY k) : k_(k) {}
  ~Win32RegistryKey() override { RegCloseKey(k_); }
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

  Expected<std::vector<std::string>> subKeyNames() override {
    std::vector<std::string> names;
    // Key names are at most 255 characters.
    wchar_t name[256];
    // Indexes are enumerated until ERROR_NO_MORE_ITEMS, and any other error ends the whole
    // listing.
    for (DWORD i = 0;; ++i) {
      // len must be reset for each call because RegEnumKeyExW replaces it with the name's length
      // without the terminator, and that length bounds the view on the next line.
      DWORD len = 256;
      const LONG r = RegEnumKeyExW(k_, i, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (r == ERROR_NO_MORE_ITEMS) break;
      if (r != ERROR_SUCCESS) return fail(win32::lastError(static_cast<unsigned long>(r), "RegEnumKeyExW"));
      names.push_back(win32::toUtf8(std::wstring_view(name, len)));
    }
    return names;
  }

  Expected<std::string> readText(const std::string& valueName) override {
    const std::wstring wname = win32::toWide(valueName);
    DWORD type = 0;
    DWORD size = 0;
    // This first call passes no buffer and only learns the type and the size in bytes. A missing
    // value fails here and reaches the error return through the break.
    LONG r = RegQueryValueExW(k_, wname.c_str(), nullptr, &type, nullptr, &size);
    std::vector<std::uint8_t> data;
    // The value may grow between the sizing call and the read: a few more tries.
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (r != ERROR_SUCCESS) break;
      // The type is checked again after the read because the value may be rewritten in between.
      if (type != REG_SZ && type != REG_EXPAND_SZ) return fail(Error::invalidArgument(valueName + ": not a text value"));
      data.assign(size, 0);
      DWORD got = size;
      r = RegQueryValueExW(k_, wname.c_str(), nullptr, &type, data.data(), &got);
      // got then holds the larger size needed, and that size is used for the next try.
      if (r == ERROR_MORE_DATA) {
        size = got;
        r = ERROR_SUCCESS;
        continue;
      }
      if (r != ERROR_SUCCESS) break;
      if (type != REG_SZ && type != REG_EXPAND_SZ) return fail(Error::invalidArgument(valueName + ": not a text value"));
      // got, not size, is the byte count actually returned.
      return registryTextFromBytes(data.data(), got);
    }
    // Reaching here with success means all four tries saw the value grow, so it is reported as
    // ERROR_MORE_DATA.
    if (r == ERROR_SUCCESS) r = ERROR_MORE_DATA;
    return fail(win32::lastError(static_cast<unsigned long>(r), "RegQueryValueExW " + valueName));
  }

 private:
  HKEY k_;
};

class Win32Registry final : public Registry {
 public:
  Expected<std::unique_ptr<RegistryKey>> open(RegistryHive hive, const std::string& path, unsigned access,
                                              RegistryView view) override {
    REGSAM sam = 0;
    if (access & kRegistryQueryValues) sam |= KEY_QUERY_VALUE;
    if (access & kRegistryEnumerateSubKeys) sam |= KEY_ENUMERATE_SUB_KEYS;
    // Any other view adds neither flag and takes the default view.
    if (view == RegistryView::Native64) sam |= KEY_WOW64_64KEY;
    if (view == RegistryView::Wow32) sam |= KEY_WOW64_32KEY;
    // Any hive other than LocalMachine or Users opens under HKEY_CURRENT_USER.
    HKEY root = hive == RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE
                : hive == RegistryHive::Users      ? HKEY_USERS
                                                   : HKEY_CURRENT_USER;
    HKEY k = nullptr;
    const LONG r = RegOpenKeyExW(root, win32::toWide(path).c_str(), 0, sam, &k);
    if (r != ERROR_SUCCESS) return fail(win32::lastError(static_cast<unsigned long>(r), "RegOpenKeyExW " + path));
    // The returned key now owns k and closes it.
    return std::unique_ptr<RegistryKey>(std::make_unique<Win32RegistryKey>(k));
  }

  Expected<std::vector<std::string>> userHives() override {
    HKEY users = nullptr;
    const LONG r = RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_ENUMERATE_SUB_KEYS, &users);
    if (r != ERROR_SUCCESS) return fail(win32::lastError(static_cast<unsigned long>(r), "RegOpenKeyExW HKEY_USERS"));
    // Wrapping the handle closes it on every return path below.
    Win32RegistryKey key(users);
    auto names = key.subKeyNames();
    if (!names) return fail(names.error());
    const std::string self = win32::toUtf8(win32::processUserSid());
    std::vector<std::string> out;
    // Only "S-1-" names without "_Classes" are kept, minus the three fixed SIDs and this process's
    // own. A list with only those yields an empty result, not an error.
    for (const std::string& n : *names) {
      // ".DEFAULT" is the logon screen's; "<SID>_Classes" is the same user's class registrations.
      if (!n.starts_with("S-1-") || n.ends_with("_Classes")) continue;
      if (n == "S-1-5-18" || n == "S-1-5-19" || n == "S-1-5-20" || n == self) continue;
      out.push_back(n);
    }
    return out;
  }
};

}  // namespace

// Creation cannot fail, and the Expected only matches the shared interface.
Expected<std::unique_ptr<Registry>> newRegistry() { return std::unique_ptr<Registry>(std::make_unique<Win32Registry>()); }

}  // namespace zarvo::platform
