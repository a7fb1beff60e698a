#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_resource.h"

namespace orvalink::hub {

// The genuine core is started only from a folder that no one but the accounts that already
// control the machine can change: a genuine copy beside a planted DLL would otherwise run that
// DLL as the service's account (Windows searches a program's own folder first for its DLLs).
//
// A folder is distrusted when its owner is not trusted, when it has no access list at all, or
// when an allow entry that applies to the folder itself (not inherit-only) gives an untrusted
// account a right to change what it holds: add a file or a folder, delete a child, delete the
// folder, write its access list, take ownership, or generic write or all. Deny entries can only
// take rights away, so they are not read. Trusted: LocalSystem, Administrators, TrustedInstaller
// and the account the service runs as.
//
// Why the folder named `folder` (for the message) with `descriptor` (owner and access list) is
// distrusted, or nothing when it is trusted.
std::optional<std::string> FolderDistrust(PSECURITY_DESCRIPTOR descriptor, const std::vector<PSID>& trusted);

// The trusted accounts, the service's own among them; they live as long as the process.
const std::vector<PSID>& TrustedAccounts();

// The start error for the program open as `file`, whose way is `held` (HoldWayTo), when its
// folder may not hold a program the service starts, or nothing when it may: "The helper starts
// the core only from a folder that only administrators can change; <folder> is not one: <why>."
// The folder is the last one held, or the volume's root for a file at the root.
std::optional<std::string> RefusalForFolderOf(HANDLE file, const std::vector<UniqueHandle>& held);

}  // namespace orvalink::hub
