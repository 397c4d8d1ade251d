// The access lists of the folders and secret files the agent creates. Wine keeps no access list
// of its own on files (it reports SYSTEM and the user with full control for every file), so the
// descriptors are checked as built, and the read-back from disk is for real Windows only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/test_support.h"
#include "platform/files.h"
#include "platform/win32/access.h"
#include "platform/win32/win32.h"

#include <aclapi.h>
#include <sddl.h>

namespace zarvo::platform {
namespace {

struct Entry {
  std::wstring sid;
  DWORD mask;
  BYTE flags;
  bool operator==(const Entry&) const = default;
};

struct AccessList {
  bool isProtected = false;
  std::vector<Entry> entries;  // allowed entries, sorted by SID text
};

std::vector<Entry> entriesOf(const ACL* dacl) {
  std::vector<Entry> out;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &text)) continue;
    out.push_back({text, allowed->Mask, header->AceFlags});
    LocalFree(text);
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.sid < b.sid; });
  return out;
}

AccessList readAccessList(const std::string& path) {
  AccessList out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err = GetNamedSecurityInfoW(win32::toWide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (err != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  out.entries = entriesOf(dacl);
  LocalFree(sd);
  return out;
}

std::vector<Entry> sorted(std::vector<Entry> v) {
  std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.sid < b.sid; });
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

constexpr DWORD kFull = FILE_ALL_ACCESS;
constexpr DWORD kReadExecute = 0x1200a9;
constexpr BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

std::vector<Entry> folderEntries() {
  return sorted({{L"S-1-5-18", kFull, kInherit},
                 {L"S-1-5-32-544", kFull, kInherit},
                 {win32::processUserSid(), kFull, kInherit},
                 {L"S-1-5-32-545", kReadExecute, kInherit}});
}

std::vector<Entry> secretEntries() {
  return sorted({{L"S-1-5-18", kFull, 0}, {L"S-1-5-32-544", kFull, 0}, {win32::processUserSid(), kFull, 0}});
}

TEST(Win32FolderAccess, DescriptorsAreTheProtectedFormsOf0755And0600) {
  ASSERT_FALSE(win32::processUserSid().empty());
  auto folder = win32::SecurityDescriptor::fromSddl(win32::folderSddl(), "folder");
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_TRUE(folder->isProtected());
  EXPECT_EQ(entriesOf(folder->dacl()), folderEntries());
  EXPECT_FALSE(win32::usersCanWrite(folder->dacl()));

  auto secret = win32::SecurityDescriptor::fromSddl(win32::secretSddl(), "secret");
  ASSERT_TRUE(secret) << secret.error().text();
  EXPECT_TRUE(secret->isProtected());
  EXPECT_EQ(entriesOf(secret->dacl()), secretEntries());
}

TEST(Win32FolderAccess, UsersCanWriteTellsWhoMayCreateEntries) {
  struct Case {
    const wchar_t* sddl;
    bool writable;
  } cases[] = {
      {L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BU)", true},
      {L"D:(A;CI;0x6;;;BU)", true},            // ProgramData's own: add files and folders
      {L"D:(A;;GA;;;WD)", true},
      {L"D:(A;;0x2;;;AU)", true},
      {L"D:(A;OICIIO;FA;;;BU)", false},        // inherit only: not for the folder itself
      {L"D:(A;;0x1200a9;;;BU)(A;;FA;;;BA)", false},
      {L"D:(A;;FA;;;S-1-5-21-1-2-3-1001)", false},  // one named account
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(win32::toUtf8(c.sddl));
    auto sd = win32::SecurityDescriptor::fromSddl(c.sddl, "test");
    ASSERT_TRUE(sd) << sd.error().text();
    EXPECT_EQ(win32::usersCanWrite(sd->dacl()), c.writable);
  }
}

TEST(Win32SecretFile, TheWriterReadsItsSecretBack) {
  testing::TempDir dir;
  const std::string key = dir.file("agent.key");
  ASSERT_TRUE(writeSecretFile(key, "sealed-key"));
  ASSERT_TRUE(writeSecretFile(key, "sealed-key-2"));
  auto back = readFile(key);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "sealed-key-2");
}

// Wine reports a made-up access list for every file: these need real Windows.
TEST(Win32FolderAccess, WindowsOnlyCreatedFoldersAndSecretsCarryTheirListsOnDisk) {
  testing::TempDir dir;
  const std::string sub = dir.file("data\\queues");
  ASSERT_TRUE(makeDirs(sub));
  for (const std::string& folder : {dir.file("data"), sub}) {
    SCOPED_TRACE(folder);
    const AccessList got = readAccessList(folder);
    EXPECT_TRUE(got.isProtected);
    EXPECT_EQ(sorted(got.entries), folderEntries());
  }
  ASSERT_TRUE(appendBytes(sub + "\\queue.jsonl", "{}\n"));
  const std::string key = dir.file("agent.key");
  ASSERT_TRUE(writeSecretFile(key, "sealed-key"));
  const AccessList got = readAccessList(key);
  EXPECT_TRUE(got.isProtected);
  EXPECT_EQ(sorted(got.entries), secretEntries());
}

TEST(Win32FolderAccess, WindowsOnlyExistingFolderKeepsItsRightsAndOneWarningSaysUsersCanWrite) {
  testing::TempDir dir;
  const std::string open = dir.file("open");
  auto sd = win32::SecurityDescriptor::fromSddl(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BU)", "test");
  ASSERT_TRUE(sd);
  SECURITY_ATTRIBUTES sa = sd->attributes();
  ASSERT_TRUE(CreateDirectoryW(win32::toWide(open).c_str(), &sa));
  const AccessList before = readAccessList(open);
  const std::string made = dir.file("made");
  ASSERT_TRUE(makeDirs(made));

  testing::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(makeDirs(open));
    ASSERT_TRUE(makeDirs(made));
  }
  EXPECT_EQ(log.count("WARNING: every user can write to folder " + open + ":"), 1);
  EXPECT_EQ(log.count("every user can write"), 1);
  EXPECT_EQ(readAccessList(open).entries, before.entries);
}

}  // namespace
}  // namespace zarvo::platform
