#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "unique_resource.h"

namespace orvalink::hub {

// The length of a volume's root in a final path, `\\?\C:\`.
inline constexpr std::size_t kVolumeRootLength = 7;

// Where the open `file` is now, as `\\?\C:\...` with every link on the way resolved. Empty on
// failure, with the error left in GetLastError.
std::wstring FinalPathOf(HANDLE file);

// True when `a` and `b` are open on the same file: same volume, same file index.
bool SameFile(HANDLE a, HANDLE b);

// Each folder on the final path of `file`, below its volume's root, held open without
// FILE_SHARE_DELETE: while the handles live, none of those folders can be renamed, moved or
// removed through Windows, so that path keeps leading to `file`. Nothing when a folder cannot be
// held, or when the path, once held, no longer leads to `file` (a folder on it was swapped
// before it was held, or the system reports a stale path).
std::optional<std::vector<UniqueHandle>> HoldWayTo(HANDLE file);

}  // namespace orvalink::hub
