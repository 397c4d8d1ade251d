// The access lists of the folders and secret files the agent creates, who else can write an
// existing folder, and writes that refuse a planted link. Wine keeps no access list of its own
// on files (it makes one from the Unix permission bits), so the descriptors are checked as built,
// and the read-back from disk is for real Windows only.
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
  EXPECT_TRUE(win32::otherWriterSids(nullptr, folder->dacl(), win32::processUserSid()).empty());

  auto secret = win32::SecurityDescriptor::fromSddl(win32::secretSddl(), "secret");
  ASSERT_TRUE(secret) << secret.error().text();
  EXPECT_TRUE(secret->isProtected());
  EXPECT_EQ(entriesOf(secret->dacl()), secretEntries());
}

TEST(Win32FolderAccess, OtherWritersAreTheAccountsBesidesSystemAdministratorsAndSelf) {
  const std::wstring self = L"S-1-5-21-9-9-9-1000";
  struct Case {
    const wchar_t* sddl;
    std::vector<std::wstring> writers;
  } cases[] = {
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BU)", {L"S-1-5-32-545"}},
      {L"O:SYD:(A;CI;0x6;;;BU)", {L"S-1-5-32-545"}},  // ProgramData's own: add files and folders
      {L"O:SYD:(A;;GA;;;WD)", {L"S-1-1-0"}},
      {L"O:SYD:(A;;0x2;;;AU)", {L"S-1-5-11"}},
      {L"O:SYD:(A;OICIIO;FA;;;BU)(A;OICIIO;FA;;;CO)", {}},  // inherit only: not for the folder itself
      {L"O:SYD:(A;;0x1200a9;;;BU)(A;;FA;;;BA)", {}},
      // one named account besides the trusted ones, each writer once
      {L"O:BAD:(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;S-1-5-21-9-9-9-1000)(A;;0x2;;;S-1-5-21-1-2-3-1001)"
       L"(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)",
       {L"S-1-5-21-1-2-3-1001"}},
      // a folder a user made and owns: the owner can always rewrite the list
      {L"O:S-1-5-21-1-2-3-1002D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", {L"S-1-5-21-1-2-3-1002"}},
      {L"O:SYD:(A;;WDWO;;;S-1-5-21-1-2-3-1003)", {L"S-1-5-21-1-2-3-1003"}},  // may give itself the rest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(win32::toUtf8(c.sddl));
    auto sd = win32::SecurityDescriptor::fromSddl(c.sddl, "test");
    ASSERT_TRUE(sd) << sd.error().text();
    EXPECT_EQ(win32::otherWriterSids(sd->owner(), sd->dacl(), self), c.writers);
  }
  EXPECT_EQ(win32::otherWriterSids(nullptr, nullptr, self), std::vector<std::wstring>{L"S-1-1-0"})
      << "no access list at all lets everyone in";
  EXPECT_EQ(win32::accountName(L"S-1-1-0"), "Everyone");
}

// Wine keeps an access list as the Unix permission bits of the file: Everyone's entry becomes
// the bits of "others", which is enough to plant a folder that every user can write.
TEST(Win32FolderAccess, ExistingFolderKeepsItsRightsAndOneWarningNamesWhoElseCanWrite) {
  testing::TempDir dir;
  const std::string open = dir.file("open");
  auto sd = win32::SecurityDescriptor::fromSddl(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)", "test");
  ASSERT_TRUE(sd);
  ASSERT_TRUE(CreateDirectoryW(win32::toWide(open).c_str(), nullptr));
  ASSERT_TRUE(SetFileSecurityW(win32::toWide(open).c_str(), DACL_SECURITY_INFORMATION, sd->get()));
  const AccessList before = readAccessList(open);
  const std::string made = dir.file("made");
  ASSERT_TRUE(makeDirs(made));

  testing::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(makeDirs(open));
    ASSERT_TRUE(makeDirs(made));
  }
  EXPECT_EQ(log.count("WARNING: Everyone can write to folder " + open +
                      ": restrict it to SYSTEM and Administrators (full control) and Users (read and execute)"),
            1);
  EXPECT_EQ(log.count("can write to folder"), 1);
  EXPECT_EQ(readAccessList(open).entries, before.entries);
  auto writers = otherFolderWriters(open);
  ASSERT_TRUE(writers) << writers.error().text();
  EXPECT_EQ(*writers, std::vector<std::string>{"Everyone"});
}

// A second name of a file is a hard link: a write through it would change the other file too,
// as the agent's account. Wine keeps the Unix link count, so this runs there as well.
TEST(Win32NoFollowWrites, AHardLinkedFileIsNeitherWrittenNorCut) {
  testing::TempDir dir;
  const std::string other = dir.file("other.txt");
  const std::string planted = dir.file("state.json");
  testing::writeAll(other, "precious");
  ASSERT_TRUE(CreateHardLinkW(win32::toWide(planted).c_str(), win32::toWide(other).c_str(), nullptr));

  auto expectRefused = [&](const Expected<void>& r, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isPermissionDenied()) << r.error().text();
    EXPECT_NE(r.error().text().find("hard link"), std::string::npos) << r.error().text();
  };
  expectRefused(writeFile(planted, "new"), "writeFile");
  expectRefused(appendBytes(planted, "more"), "appendBytes");
  auto append = AppendFile::open(planted);
  expectRefused(append ? Expected<void>() : Expected<void>(fail(append.error())), "AppendFile");
  auto inPlace = InPlaceFile::open(planted);
  expectRefused(inPlace ? Expected<void>() : Expected<void>(fail(inPlace.error())), "InPlaceFile");
  EXPECT_EQ(testing::readAll(other), "precious");

  // The agent's own plain files are written as before.
  const std::string own = dir.file("own.json");
  ASSERT_TRUE(writeFile(own, "first, longer"));
  ASSERT_TRUE(writeFile(own, "second"));
  ASSERT_TRUE(appendBytes(own, "+"));
  EXPECT_EQ(testing::readAll(own), "second+");
}

// Wine creates no symbolic links (CreateSymbolicLinkW succeeds and makes nothing) and shows a
// Unix link to a file as the file itself: real Windows only.
TEST(Win32NoFollowWrites, WindowsOnlyASymbolicLinkOrJunctionIsNotWrittenThrough) {
  testing::TempDir dir;
  const std::string target = dir.file("target.txt");
  testing::writeAll(target, "precious");
  const std::string link = dir.file("eventlog_bookmarks.json.tmp");
  ASSERT_TRUE(CreateSymbolicLinkW(win32::toWide(link).c_str(), win32::toWide(target).c_str(),
                                  SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  auto r = writeFile(link, "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isPermissionDenied()) << r.error().text();
  EXPECT_FALSE(appendBytes(link, "x"));
  EXPECT_EQ(testing::readAll(target), "precious");

  const std::string folder = dir.file("elsewhere");
  ASSERT_TRUE(makeDirs(folder));
  const std::string linkedData = dir.file("data");
  ASSERT_TRUE(CreateSymbolicLinkW(win32::toWide(linkedData).c_str(), win32::toWide(folder).c_str(),
                                  SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  auto made = makeDirs(linkedData);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().isPermissionDenied()) << made.error().text();
  EXPECT_EQ(pathKind(linkedData).value_or(PathKind::Missing), PathKind::Link);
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

}  // namespace
}  // namespace zarvo::platform
