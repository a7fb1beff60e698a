/*
 * Judges whether accounts outside a short trusted list could change the folder a program starts
 * from, and words the refusal if they could. RefusalForFolderOf picks the folder, RefusalForFolder
 * reads its owner and access list, and FolderDistrust weighs these against TrustedAccounts. An
 * empty optional means no objection throughout, and a failed read or open becomes a reason to
 * refuse, so doubt never lets a folder pass.
 */
#include "os/folder_trust.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "os/final_path.h"
#include "os/system_error.h"
#include "unique_resource.h"
#include "utf16.h"

namespace orvalink::hub {
namespace {

// What lets an account change what a folder holds, or who may.
constexpr ACCESS_MASK kChangingRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct RightName {
  ACCESS_MASK right;
  const char* words;
};
// The most telling first: planting a file is the attack.
constexpr RightName kRightNames[] = {
    {FILE_ADD_FILE, "add files to it"},
    {FILE_ADD_SUBDIRECTORY, "add folders to it"},
    {FILE_DELETE_CHILD, "delete what it holds"},
    {DELETE, "delete it"},
    {WRITE_DAC, "change who may use it"},
    {WRITE_OWNER, "take ownership of it"},
    {GENERIC_WRITE, "write to it"},
    {GENERIC_ALL, "do anything with it"},
};

struct WellKnown {
  const wchar_t* sid;
  const char* name;
};
// These names only make messages readable; no decision rests on them.
constexpr WellKnown kWellKnownNames[] = {
    {L"S-1-1-0", "Everyone"},          {L"S-1-5-11", "Authenticated Users"},     {L"S-1-5-32-545", "Users"},
    {L"S-1-5-4", "Interactive users"}, {L"S-1-3-0", "the creator of each file"},
};

// Falls back to a vague phrase when the SID cannot be converted, so a refusal can still be worded.
std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an account";
  UniqueLocal owned(text);
  for (const WellKnown& known : kWellKnownNames) {
    if (std::wstring_view(text) == known.sid) return known.name;
  }
  return "the account " + WideToUtf8Replacing(text);
}

// Compares whole SIDs and resolves no group membership: a folder owned by a personal account that
// belongs to Administrators is distrusted, unless the process runs as that account.
bool IsTrusted(PSID sid, const std::vector<PSID>& trusted) {
  for (PSID account : trusted) {
    if (EqualSid(sid, account)) return true;
  }
  return false;
}

// The SID is a LocalAlloc block that passes to the caller; null when the text cannot be converted.
PSID SidOf(const wchar_t* text) {
  PSID sid = nullptr;
  return ConvertStringSidToSidW(text, &sid) ? sid : nullptr;
}

PSID ProcessAccount() {
  UniqueHandle token;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return nullptr;
  token.reset(raw);
  DWORD size = 0;
  // Called with no buffer only to learn the size. If that fails for another reason, size stays 0
  // and the second call fails too.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return nullptr;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
  // The SID lies inside buffer, which goes when this function returns, so the caller gets a copy
  // of its own.
  const DWORD length = GetLengthSid(user);
  PSID copy = LocalAlloc(LMEM_FIXED, length);
  if (copy && !CopySid(length, copy, user)) {
    LocalFree(copy);
    return nullptr;
  }
  return copy;
}

std::string Refusal(std::wstring folder, std::string_view why) {
  // Drops the four-character prefix for the reader: `\\?\C:\Tools` is shown as `C:\Tools`.
  if (folder.rfind(L"\\\\?\\", 0) == 0) folder.erase(0, 4);
  return "The helper starts the core only from a folder that only administrators can change; " +
         WideToUtf8Replacing(folder) + " is not one: " + std::string(why) + ".";
}

std::optional<std::string> RefusalForFolder(HANDLE folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Returns its error directly rather than through GetLastError. The descriptor is a single block,
  // kept by `owned` until the verdict has been reached.
  const DWORD error = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &descriptor);
  UniqueLocal owned(descriptor);
  std::optional<std::string> why = error == ERROR_SUCCESS ? FolderDistrust(descriptor, TrustedAccounts())
                                                          : "its security cannot be read: " + SystemErrorText(error);
  if (!why) return std::nullopt;
  return Refusal(FinalPathOf(folder), *why);
}

}  // namespace

std::optional<std::string> FolderDistrust(PSECURITY_DESCRIPTOR descriptor, const std::vector<PSID>& trusted) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !owner) return "its owner cannot be told";
  // The owner is judged before any entry because Windows lets an owner rewrite the access list,
  // whatever the list itself grants.
  if (!IsTrusted(owner, trusted)) return "it belongs to " + SidText(owner) + ", who may change who may use it";
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return "its access list cannot be read";
  // A missing list grants everyone full access, whereas a present list with no entries grants
  // nothing and passes the loop below.
  if (!present || !dacl) return "it has no access list, so everyone may change it";
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, index, reinterpret_cast<void**>(&header))) return "its access list cannot be read";
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for what the folder holds, not for it
    // A callback entry's condition may or may not hold when someone asks: counted as if it did.
    // Both kinds of allow entry lay out their mask and account alike; deny and audit entries
    // grant nothing.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    // The SID is stored inline at the end of the entry, so its address is taken, not its value.
    PSID account = &ace->SidStart;
    // A read-and-execute mask, 0x1200A9, shares no bit with kChangingRights and is skipped; a
    // modify mask, 0x1301BF, contains FILE_ADD_FILE and is reported as "add files to it".
    if (!(ace->Mask & kChangingRights) || IsTrusted(account, trusted)) continue;
    // Every bit of kChangingRights needs a row in kRightNames: an entry whose only changing right
    // had no row would fall out of this loop and count as harmless.
    for (const RightName& right : kRightNames) {
      if (ace->Mask & right.right) return SidText(account) + " may " + right.words;
    }
  }
  return std::nullopt;
}

const std::vector<PSID>& TrustedAccounts() {
  // Built once, on first use, and never freed, so the returned reference and its SIDs stay valid
  // until the process ends.
  static const std::vector<PSID>* accounts = [] {
    auto* made = new std::vector<PSID>();
    for (const wchar_t* sid :
         {L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
      // A SID that cannot be made is left out, which only makes the check stricter.
      if (PSID account = SidOf(sid)) made->push_back(account);
    }
    if (PSID own = ProcessAccount()) made->push_back(own);
    return made;
  }();
  return *accounts;
}

std::optional<std::string> RefusalForFolderOf(HANDLE file, const std::vector<UniqueHandle>& held) {
  // HoldWayTo lists folders from the root downwards, so the last one directly contains the file.
  if (!held.empty()) return RefusalForFolder(held.back().get());
  // A file at the root of its volume: the root cannot be renamed, so it is not held; open it now.
  const std::wstring root_path = FinalPathOf(file).substr(0, kVolumeRootLength);
  UniqueHandle root(CreateFileW(root_path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!root) return Refusal(root_path, "it cannot be opened: " + SystemErrorText(GetLastError()));
  return RefusalForFolder(root.get());
}

}  // namespace orvalink::hub
