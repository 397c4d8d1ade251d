// The host policy file's trust check. Wine reports the same access list for every file (SYSTEM
// and the user with full control), so the rules are checked on descriptors built from SDDL, and
// the read on a real file.
#include <gtest/gtest.h>

#include "fakes/test_support.h"
#include "platform/protected_file.h"
#include "platform/win32/access.h"
#include "platform/win32/trusted_writers.h"
#include "platform/win32/win32.h"

#include <aclapi.h>
#include <sddl.h>

namespace zarvo::platform {
namespace {

// The writer check of a descriptor built from sddl, for the given rights.
std::string writerOf(const std::wstring& sddl, DWORD rights) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
  if (sd == nullptr) return "unparsable";
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::string out = untrustedWriter(owner, present ? dacl : nullptr, rights, "x");
  LocalFree(sd);
  return out;
}

TEST(ProtectedFileWin32, OnlyAdministratorsAndTheAgentMayChangeIt) {
  const std::wstring me = win32::processUserSid();
  struct Case {
    std::wstring sddl;
    DWORD rights;
    bool trusted;
  };
  const Case cases[] = {
      {L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", kFileWriteRights, true},
      {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", kFileWriteRights, true},
      {L"O:" + me + L"D:P(A;;FA;;;" + me + L")", kFileWriteRights, true},
      {L"O:SYD:P(A;;FA;;;SY)(A;;FW;;;BU)", kFileWriteRights, false},
      {L"O:SYD:P(A;;FA;;;SY)(A;;GA;;;WD)", kFileWriteRights, false},
      {L"O:SYD:P(A;;FA;;;SY)(A;;WD;;;AU)", kFileWriteRights, false},  // may change the access list
      {L"O:BUD:P(A;;FA;;;SY)", kFileWriteRights, false},              // a user owns it
      {L"O:SY", kFileWriteRights, false},                              // no access list at all
      // Entries that only pass to children are not the object's own.
      {L"O:SYD:P(A;OICIIO;FA;;;BU)(A;;FA;;;SY)", kFileWriteRights, true},
      // In a folder, creating files is no way to replace the one there; removing entries is.
      {L"O:SYD:P(A;;FA;;;SY)(A;;0x1200af;;;BU)", kFolderWriteRights, true},
      {L"O:SYD:P(A;;FA;;;SY)(A;;0x1200ef;;;BU)", kFolderWriteRights, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(win32::toUtf8(c.sddl));
    EXPECT_EQ(writerOf(c.sddl, c.rights).empty(), c.trusted) << writerOf(c.sddl, c.rights);
  }
}

TEST(ProtectedFileWin32, ReadsAFileOfTheAgentsOwnAccount) {
  testing::TempDir dir;
  const std::string path = dir.file("policy.json");
  testing::writeAll(path, "{\"playbooks\": false}");
  auto r = readAdminOnlyFile(path, 1024);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "{\"playbooks\": false}");
  EXPECT_TRUE(readAdminOnlyFile(dir.file("absent.json"), 1024).error().isNotFound());
  EXPECT_TRUE(readAdminOnlyFile(path, 4).error().isInvalidArgument());
  EXPECT_FALSE(readAdminOnlyFile(dir.path().string(), 1024));
}

}  // namespace
}  // namespace zarvo::platform
