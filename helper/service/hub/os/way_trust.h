#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "unique_resource.h"

namespace orvalink::hub {

// The genuine core runs only by a way that no one but the accounts that already control the
// machine can change: the file, its folder and every folder above it. A genuine copy beside a
// planted DLL would run that DLL as the service's account (Windows searches a program's own
// folder first for its DLLs), and a folder that can be renamed away after the launch, with one
// of the caller's own put in its place, is as good as a planted one.
//
// What each place on the way must not let an untrusted account do, through an allow entry that
// applies to the place itself (not inherit-only). Deny entries can only take rights away, so they
// are not read. Every place needs a trusted owner, since an owner may always change the access
// list, and an access list.
enum class WayPlace {
  kFile,         // write or append to it, delete it, change its access list or owner
  kFolder,       // the file's own folder: add a file or a folder, delete a child, as the file
  kFolderAbove,  // every folder above, the volume's root included: delete a child, delete it,
                 // change its access list or owner; adding to it changes nothing on the way
};

// Why `place` with `descriptor` (owner and access list) may be changed by someone untrusted, as
// the end of "<place> is not one: <why>", or nothing when it may not.
std::optional<std::string> WayDistrust(PSECURITY_DESCRIPTOR descriptor, WayPlace place,
                                       const std::vector<PSID>& trusted);

// The trusted accounts: LocalSystem, Administrators, TrustedInstaller and the account the
// service runs as. They live as long as the process.
const std::vector<PSID>& TrustedAccounts();

// The start error for the program open as `file`, whose folders are `held` (HoldWayTo, the
// volume's root excepted), when some place on its way may be changed by someone untrusted,
// naming the first such place from the file up: "The helper starts the core only from a folder
// that only administrators can change; <place> is not one: <why>."
std::optional<std::string> RefusalForWayTo(HANDLE file, const std::vector<UniqueHandle>& held);

}  // namespace orvalink::hub
