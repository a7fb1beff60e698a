/*
 * Checks the rules on who may be able to change the core's file, the folder that holds it and the
 * folders above, using security descriptors written as SDDL text and no real files. DistrustOf
 * turns a table row into a descriptor and has WayDistrust judge it for one kind of place against a
 * fixed set of trusted accounts; no value means trusted, and a text gives the reason for distrust.
 * The last test stands apart and looks at the accounts that the running process really trusts.
 */
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "os/way_trust.h"
#include "unique_resource.h"

namespace orvalink::hub {
namespace {

constexpr wchar_t kServiceAccount[] = L"S-1-5-21-1-2-3-1000";  // as the service's own, in this table

PSID Sid(const wchar_t* text) {
  PSID sid = nullptr;
  EXPECT_TRUE(ConvertStringSidToSidW(text, &sid)) << "bad SID in the table";
  return sid;  // lives as long as the test program
}

// LocalSystem, Administrators, TrustedInstaller and the made-up service account. The tables write
// the first two as SY and BA.
std::vector<PSID> Trusted() {
  return {Sid(L"S-1-5-18"), Sid(L"S-1-5-32-544"),
          Sid(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"), Sid(kServiceAccount)};
}

// A marker for DistrustOf, which compares it as a whole and never parses it. A NULL list lets
// everyone do anything, while an empty one lets nobody do anything, so the two need rows of their
// own.
constexpr wchar_t kNullDacl[] = L"O:BAD:NO_ACCESS_CONTROL";

// Owned by Administrators, with a NULL access list: made by hand, since Wine reads the SDDL for it
// as an empty list.
std::optional<std::string> DistrustOfNullDacl(WayPlace place) {
  SECURITY_DESCRIPTOR descriptor;
  EXPECT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(SetSecurityDescriptorOwner(&descriptor, Sid(L"S-1-5-32-544"), FALSE));
  // TRUE with a null pointer says that a list is present and NULL, which differs from a descriptor
  // that has no list set.
  EXPECT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  return WayDistrust(&descriptor, place, Trusted());
}

std::optional<std::string> DistrustOf(WayPlace place, const std::wstring& sddl) {
  if (sddl == kNullDacl) return DistrustOfNullDacl(place);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      << "bad SDDL in the table";
  // The conversion allocates the descriptor with LocalAlloc; it has to last until WayDistrust has
  // read it.
  UniqueLocal owned(descriptor);
  return WayDistrust(descriptor, place, Trusted());
}

// A row of the tables below: what the place is, its security, and why it is distrusted.
struct Case {
  const char* what;
  std::wstring sddl;
  // Compared as a whole text, so a row checks the wording and also which reason is given when
  // several would fit.
  std::optional<std::string> distrust;
};

template <std::size_t N>
void ExpectDistrust(WayPlace place, const Case (&cases)[N]) {
  // EXPECT_EQ carries on after a mismatch, so one run reports every wrong row, named by its
  // `what`.
  for (const Case& c : cases) {
    EXPECT_EQ(DistrustOf(place, c.sddl), c.distrust) << c.what;
  }
}

// An entry reads (type;flags;rights;;;account): A allows and D denies, BU is Users, AU
// Authenticated Users and WD Everyone. As a right, however, WD means changing the access list, so
// (A;;WD;;;WD) gives that to Everyone. An entry flagged IO applies only to what the folder will
// hold and does not count against the folder itself.
TEST(WayDistrust, OnlyFoldersThatOnlyTrustedAccountsCanChangeHoldTheCore) {
  // Holds no owner and no `D:`, so each row puts its own in front.
  const std::wstring admins_and_system = L"(A;;FA;;;SY)(A;;FA;;;BA)";
  // Only one reason is reported. The mask 0x1201bf holds both 0x2, to add files, and 0x4, to add
  // folders, and the expected text names files. Generic rights keep their own wording: GW gives
  // "may write to it" and GA "may do anything with it".
  const Case cases[] = {
      {"Program Files, as Windows installs it",
       L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:(A;OICIIO;GA;;;CO)" + admins_and_system +
           L"(A;OICIIO;GA;;;SY)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)",
       std::nullopt},
      {"Users may read and run, and a deny entry for Users",
       L"O:BAD:" + admins_and_system + L"(A;;0x1200a9;;;BU)(D;;FA;;;BU)", std::nullopt},
      {"the service's own account owns it and may do anything",
       std::wstring(L"O:") + kServiceAccount + L"D:(A;;FA;;;" + kServiceAccount + L")", std::nullopt},
      {"an empty access list: nobody may do anything", L"O:BAD:", std::nullopt},
      {"Everyone's full access only for what it will hold", L"O:BAD:" + admins_and_system + L"(A;OICIIO;GA;;;WD)",
       std::nullopt},
      {"a deny entry never makes a folder less trusted", L"O:BAD:" + admins_and_system + L"(D;;FA;;;SY)", std::nullopt},
      {"Users may add files", L"O:BAD:" + admins_and_system + L"(A;;0x2;;;BU)", "Users may add files to it"},
      {"Users may add folders", L"O:BAD:" + admins_and_system + L"(A;;0x4;;;BU)", "Users may add folders to it"},
      {"Authenticated Users may write", L"O:BAD:" + admins_and_system + L"(A;;GW;;;AU)",
       "Authenticated Users may write to it"},
      {"Everyone may delete what it holds", L"O:BAD:" + admins_and_system + L"(A;;0x40;;;WD)",
       "Everyone may delete what it holds"},
      {"Everyone may write its access list", L"O:BAD:" + admins_and_system + L"(A;;WD;;;WD)",
       "Everyone may change who may use it"},
      {"Everyone may take ownership", L"O:BAD:" + admins_and_system + L"(A;;WO;;;WD)",
       "Everyone may take ownership of it"},
      {"Users may delete it", L"O:BAD:" + admins_and_system + L"(A;;SD;;;BU)", "Users may delete it"},
      {"a group of users may add files, as a Unix group's write bit would",
       L"O:BAD:" + admins_and_system + L"(A;;0x1201bf;;;S-1-5-21-9-9-9-513)",
       "the account S-1-5-21-9-9-9-513 may add files to it"},
      {"an unknown account with full control", L"O:BAD:" + admins_and_system + L"(A;;GA;;;S-1-5-21-9-9-9-1001)",
       "the account S-1-5-21-9-9-9-1001 may do anything with it"},
      {"an owner that is not trusted", L"O:BUD:" + admins_and_system,
       "it belongs to Users, who may change who may use it"},
      {"no access list at all", kNullDacl, "it has no access list, so everyone may change it"},
  };
  ExpectDistrust(WayPlace::kFolder, cases);
}

// The same bits read differently on a file: 0x2 is to write and 0x4 to append, while 0x48 is 0x40
// with 0x8 and changes nothing in it. Writing is named before other rights, so full access (FA)
// and the modify mask 0x1301bf, which also allows deleting, both give "may write to it".
TEST(WayDistrust, OnlyFilesThatOnlyTrustedAccountsCanChangeAreTheCore) {
  // Unlike its namesake in the folder test, this one begins with the owner and `D:`, so rows only
  // append entries. Rows that need another owner spell out the whole text.
  const std::wstring admins_and_system = L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)";
  const Case cases[] = {
      {"installed under Program Files: Users may read and run", admins_and_system + L"(A;;0x1200a9;;;BU)",
       std::nullopt},
      {"owned by TrustedInstaller, as Windows' own files",
       L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:(A;;FA;;;S-1-5-80-956008885-3418522649-"
       L"1831038044-1853292631-2271478464)(A;;0x1200a9;;;BU)",
       std::nullopt},
      {"a deny entry never makes a file less trusted", admins_and_system + L"(D;;FA;;;SY)", std::nullopt},
      // Rights that only a folder gives mean something else on a file: 0x40 is to delete a child.
      {"Users may read its extended attributes and delete children of a file", admins_and_system + L"(A;;0x48;;;BU)",
       std::nullopt},
      {"Everyone may write to it", admins_and_system + L"(A;;0x2;;;WD)", "Everyone may write to it"},
      {"Users may append to it", admins_and_system + L"(A;;0x4;;;BU)", "Users may add to it"},
      {"Authenticated Users may delete it", admins_and_system + L"(A;;SD;;;AU)", "Authenticated Users may delete it"},
      {"Users may change its access list", admins_and_system + L"(A;;WD;;;BU)", "Users may change who may use it"},
      {"Users may take ownership", admins_and_system + L"(A;;WO;;;BU)", "Users may take ownership of it"},
      {"Users have generic write", admins_and_system + L"(A;;GW;;;BU)", "Users may write to it"},
      {"Users have Windows' modify right", admins_and_system + L"(A;;0x1301bf;;;BU)", "Users may write to it"},
      {"an unknown account has full control", admins_and_system + L"(A;;FA;;;S-1-5-21-9-9-9-1001)",
       "the account S-1-5-21-9-9-9-1001 may write to it"},
      {"owned by a user", L"O:S-1-5-21-9-9-9-1001D:(A;;FA;;;SY)",
       "it belongs to the account S-1-5-21-9-9-9-1001, who may change who may use it"},
      {"no access list at all", kNullDacl, "it has no access list, so everyone may change it"},
  };
  ExpectDistrust(WayPlace::kFile, cases);
}

// Adding an entry to a folder above leaves the existing folder on the way in place, so 0x6 (files
// and folders) and GW are tolerated here. Deleting the folder or what it holds, changing its
// access list or taking ownership is not, since the way could then be replaced.
TEST(WayDistrust, FoldersAboveMayBeAddedToButNotRenamedOrEmptied) {
  const std::wstring admins_and_system = L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const Case cases[] = {
      {"C:\\ as Windows installs it: Authenticated Users may add folders, and more in what they make",
       L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"
       L"(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;LC;;;AU)(A;OIIO;SDGXGWGR;;;AU)",
       std::nullopt},
      {"Users may add files and folders", admins_and_system + L"(A;;0x6;;;BU)", std::nullopt},
      {"Users have generic write, which deletes nothing", admins_and_system + L"(A;;GW;;;BU)", std::nullopt},
      {"Everyone may do anything in what it will hold", admins_and_system + L"(A;OICIIO;GA;;;WD)", std::nullopt},
      {"Everyone may delete what it holds, as in a 0777 or 1777 folder under Wine",
       admins_and_system + L"(A;;0x1f01ff;;;WD)", "Everyone may delete what it holds"},
      {"Users may delete what it holds", admins_and_system + L"(A;;0x40;;;BU)", "Users may delete what it holds"},
      {"a group of users may modify it", admins_and_system + L"(A;OICI;0x1301bf;;;S-1-5-21-9-9-9-513)",
       "the account S-1-5-21-9-9-9-513 may delete it"},
      {"Users may delete it", admins_and_system + L"(A;;SD;;;BU)", "Users may delete it"},
      {"Users may change its access list", admins_and_system + L"(A;;WD;;;BU)", "Users may change who may use it"},
      {"Users may take ownership", admins_and_system + L"(A;;WO;;;BU)", "Users may take ownership of it"},
      {"Users have generic all", admins_and_system + L"(A;;GA;;;BU)", "Users may do anything with it"},
      {"a user's own profile folder", L"O:S-1-5-21-9-9-9-1001D:(A;OICI;FA;;;S-1-5-21-9-9-9-1001)(A;OICI;FA;;;SY)",
       "it belongs to the account S-1-5-21-9-9-9-1001, who may change who may use it"},
      {"no access list at all", kNullDacl, "it has no access list, so everyone may change it"},
  };
  ExpectDistrust(WayPlace::kFolderAbove, cases);
}

TEST(TrustedAccounts, HoldTheMachinesOwnersAndTheProcesssOwnAccount) {
  const std::vector<PSID>& accounts = TrustedAccounts();
  ASSERT_EQ(accounts.size(), 4u);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  UniqueHandle owned(token);
  // The buffer receives a TOKEN_USER followed by the SID it points to, hence the alignment. A SID
  // takes at most 68 bytes, so 256 are ample.
  alignas(TOKEN_USER) BYTE buffer[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  // The process's own account has to come last in the list. EqualSid compares the contents, as the
  // two SIDs lie in different memory.
  EXPECT_TRUE(EqualSid(accounts.back(), reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid));
}

}  // namespace
}  // namespace orvalink::hub
