// The portable parts of the Windows seams: registry text bytes, the Uninstall locations, and
// WMI value readers.
#include <charconv>

#include "core/utf16.h"
#include "platform/registry.h"
#include "platform/wmi.h"

namespace zarvo::platform {

// Registry text is stored as UTF-16LE bytes.
std::string registryTextFromBytes(const std::uint8_t* data, std::size_t size) { return utf16leToUtf8(data, size); }

UninstallLocations uninstallLocations(Registry& registry) {
  UninstallLocations out;
  // Three fixed locations come first: the machine's 64-bit view, its 32-bit WOW6432Node view and
  // the current user; after them comes one per loaded user hive.
  out.locations = {
      {RegistryHive::LocalMachine, kUninstallPath},
      {RegistryHive::LocalMachine, "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
      {RegistryHive::CurrentUser, kUninstallPath},
  };
  auto users = registry.userHives();
  if (users) {
    for (const std::string& sid : *users) out.locations.push_back({RegistryHive::Users, sid + "\\" + kUninstallPath});
  }
  // This is true only when listing the hives succeeded and found none; a failed listing leaves it
  // false.
  out.noUserHive = users && users->empty();
  return out;
}

std::optional<std::string> wmiText(const WmiRow& row, const std::string& name) {
  const auto it = row.find(name);
  if (it == row.end()) return std::nullopt;
  const WmiValue& v = it->second;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* d = std::get_if<WmiDateTime>(&v)) return d->text;
  // Integers come back in decimal, so -5 becomes "-5".
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
  return std::nullopt;
}

std::optional<std::int64_t> wmiInt(const WmiRow& row, const std::string& name) {
  const auto it = row.find(name);
  if (it == row.end()) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
  if (const auto* s = std::get_if<std::string>(&it->second)) {
    std::int64_t n = 0;
    const auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
    // The whole text must be a number: "42" gives 42, while "42x", " 42" and "" give nothing.
    if (ec == std::errc() && p == s->data() + s->size() && !s->empty()) return n;
  }
  return std::nullopt;
}

std::vector<std::string> wmiTexts(const WmiRow& row, const std::string& name) {
  const auto it = row.find(name);
  if (it == row.end()) return {};
  if (const auto* l = std::get_if<std::vector<std::string>>(&it->second)) return *l;
  // A single text value becomes a list of one; other types give an empty list.
  if (const auto* s = std::get_if<std::string>(&it->second)) return {*s};
  return {};
}

}  // namespace zarvo::platform
