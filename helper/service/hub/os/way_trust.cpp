#include "os/way_trust.h"

#include <sddl.h>

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "os/final_path.h"
#include "os/system_error.h"
#include "unique_resource.h"
#include "utf16.h"

namespace orvalink::hub {
namespace {

struct RightName {
  ACCESS_MASK right;
  const char* words;
};

// The rights that change each kind of place, the most telling first: planting a file is the
// attack on a folder, changing the bytes the attack on a file.
constexpr RightName kFileRights[] = {
    {FILE_WRITE_DATA, "write to it"},     {FILE_APPEND_DATA, "add to it"},       {DELETE, "delete it"},
    {WRITE_DAC, "change who may use it"}, {WRITE_OWNER, "take ownership of it"}, {GENERIC_WRITE, "write to it"},
    {GENERIC_ALL, "do anything with it"},
};
constexpr RightName kFolderRights[] = {
    {FILE_ADD_FILE, "add files to it"},
    {FILE_ADD_SUBDIRECTORY, "add folders to it"},
    {FILE_DELETE_CHILD, "delete what it holds"},
    {DELETE, "delete it"},
    {WRITE_DAC, "change who may use it"},
    {WRITE_OWNER, "take ownership of it"},
    {GENERIC_WRITE, "write to it"},
    {GENERIC_ALL, "do anything with it"},
};
// Adding to a folder above leaves the way as it is (every user may add folders to C:\), and
// generic write on a folder grants no delete.
constexpr RightName kFolderAboveRights[] = {
    {FILE_DELETE_CHILD, "delete what it holds"}, {DELETE, "delete it"},
    {WRITE_DAC, "change who may use it"},        {WRITE_OWNER, "take ownership of it"},
    {GENERIC_ALL, "do anything with it"},
};

std::span<const RightName> RightsOf(WayPlace place) {
  switch (place) {
    case WayPlace::kFile:
      return kFileRights;
    case WayPlace::kFolder:
      return kFolderRights;
    case WayPlace::kFolderAbove:
      break;
  }
  return kFolderAboveRights;
}

struct WellKnown {
  const wchar_t* sid;
  const char* name;
};
constexpr WellKnown kWellKnownNames[] = {
    {L"S-1-1-0", "Everyone"},
    {L"S-1-5-11", "Authenticated Users"},
    {L"S-1-5-32-545", "Users"},
    {L"S-1-5-4", "Interactive users"},
    {L"S-1-3-0", "the creator of each file"},
    // Under Wine, every Unix user but the one that runs it.
    {L"S-1-5-7", "Anonymous Logon"},
};

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an account";
  UniqueLocal owned(text);
  for (const WellKnown& known : kWellKnownNames) {
    if (std::wstring_view(text) == known.sid) return known.name;
  }
  return "the account " + WideToUtf8Replacing(text);
}

bool IsTrusted(PSID sid, const std::vector<PSID>& trusted) {
  for (PSID account : trusted) {
    if (EqualSid(sid, account)) return true;
  }
  return false;
}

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
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return nullptr;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
  const DWORD length = GetLengthSid(user);
  PSID copy = LocalAlloc(LMEM_FIXED, length);
  if (copy && !CopySid(length, copy, user)) {
    LocalFree(copy);
    return nullptr;
  }
  return copy;
}

std::string Refusal(std::wstring place, std::string_view why) {
  if (place.rfind(L"\\\\?\\", 0) == 0) place.erase(0, 4);
  return "The helper starts the core only from a folder that only administrators can change; " +
         WideToUtf8Replacing(place) + " is not one: " + std::string(why) + ".";
}

// Read on the handle that is held, never on a name looked up again; in one request where the
// usual descriptor fits, since every place on the way pays for it on every start.
std::optional<std::string> RefusalFor(HANDLE handle, WayPlace place) {
  constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  std::vector<BYTE> descriptor(512);
  DWORD needed = 0;
  bool read = GetKernelObjectSecurity(handle, kWhat, descriptor.data(), static_cast<DWORD>(descriptor.size()), &needed);
  if (!read && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    descriptor.resize(needed);
    read = GetKernelObjectSecurity(handle, kWhat, descriptor.data(), needed, &needed);
  }
  std::optional<std::string> why = read ? WayDistrust(descriptor.data(), place, TrustedAccounts())
                                        : "its security cannot be read: " + SystemErrorText(GetLastError());
  if (!why) return std::nullopt;
  return Refusal(FinalPathOf(handle), *why);
}

}  // namespace

std::optional<std::string> WayDistrust(PSECURITY_DESCRIPTOR descriptor, WayPlace place,
                                       const std::vector<PSID>& trusted) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !owner) return "its owner cannot be told";
  if (!IsTrusted(owner, trusted)) return "it belongs to " + SidText(owner) + ", who may change who may use it";
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return "its access list cannot be read";
  if (!present || !dacl) return "it has no access list, so everyone may change it";
  const std::span<const RightName> rights = RightsOf(place);
  ACCESS_MASK changing = 0;
  for (const RightName& right : rights) changing |= right.right;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, index, reinterpret_cast<void**>(&header))) return "its access list cannot be read";
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for what a folder holds, not for it
    // A callback entry's condition may or may not hold when someone asks: counted as if it did.
    // Both kinds of allow entry lay out their mask and account alike; deny and audit entries
    // grant nothing.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    PSID account = &ace->SidStart;
    if (!(ace->Mask & changing) || IsTrusted(account, trusted)) continue;
    for (const RightName& right : rights) {
      if (ace->Mask & right.right) return SidText(account) + " may " + right.words;
    }
  }
  return std::nullopt;
}

const std::vector<PSID>& TrustedAccounts() {
  // Never destroyed: a start may still read them while the process exits.
  static const std::vector<PSID>* accounts = [] {
    auto* made = new std::vector<PSID>();
    for (const wchar_t* sid :
         {L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
      if (PSID account = SidOf(sid)) made->push_back(account);
    }
    if (PSID own = ProcessAccount()) made->push_back(own);
    return made;
  }();
  return *accounts;
}

std::optional<std::string> RefusalForWayTo(HANDLE file, const std::vector<UniqueHandle>& held) {
  if (auto refusal = RefusalFor(file, WayPlace::kFile)) return refusal;
  // The held folders run from the root down; the file's own folder is the last of them.
  WayPlace place = WayPlace::kFolder;
  for (auto folder = held.rbegin(); folder != held.rend(); ++folder) {
    if (auto refusal = RefusalFor(folder->get(), place)) return refusal;
    place = WayPlace::kFolderAbove;
  }
  // The root cannot be renamed, so it is not held; it is opened now for its security alone.
  const std::wstring root_path = FinalPathOf(file).substr(0, kVolumeRootLength);
  UniqueHandle root(CreateFileW(root_path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!root) return Refusal(root_path, "it cannot be opened: " + SystemErrorText(GetLastError()));
  return RefusalFor(root.get(), place);
}

}  // namespace orvalink::hub
