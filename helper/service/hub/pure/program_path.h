#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalink::hub {

// False for the forms of `path` that name something other than a file on a local volume: a
// network share (`\\server\share`, `//server/...`, `\\?\UNC\...`) or the device namespace
// (`\\.\...`, `\\?\GLOBALROOT\...`, `\??\...`). Opening one would lend the service's identity to
// whoever answers, or wait on a device. `\\?\` long paths on a drive letter are local, as are
// plain, drive-relative and relative paths; what they finally name is checked once open.
bool IsLocalFilePath(std::string_view path);

// False when `path` holds a double quote or a control character (U+0000 to U+001F): no Windows
// file name holds one, and on the core's command line they would let the caller add arguments.
bool CanNameFile(std::string_view path);

// `final_path` (as GetFinalPathNameByHandleW writes it, `\\?\C:\...`) without its `\\?\` prefix,
// when the plain form names the same file: short enough, and no component that the plain form
// would trim or take for a device. Programs read their own module path, and the plain form is
// what they are used to. Anything else is returned as it is.
std::wstring PlainFormOf(std::wstring_view final_path);

}  // namespace orvalink::hub
