#pragma once

#include <string>
#include <vector>

#include "unique_resource.h"

namespace orvalink::hub {

// Where the open `file` is now, as `\\?\C:\...` with every link on the way resolved. Empty on
// failure, with the error left in GetLastError.
std::wstring FinalPathOf(HANDLE file);

// Each folder on the final path of `file`, below its volume's root, held open without
// FILE_SHARE_DELETE: while the handles live, none of those folders can be renamed, moved or
// removed through Windows. A folder that cannot be opened is left out.
std::vector<UniqueHandle> HoldFoldersOnTheWayTo(HANDLE file);

}  // namespace orvalink::hub
