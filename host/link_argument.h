#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvalink::host {

// Which argument of a second launch's split command line (program path first) is the link that
// goes to the running instance: the first of three or more characters that holds "://", looked
// for only when there are at least two arguments. A lone argument reaches the running instance
// through SendAppLink only.
inline std::optional<std::size_t> FindLinkArgument(int count, const wchar_t* const* arguments) {
  if (count <= 2) return std::nullopt;
  for (int index = 1; index < count; ++index) {
    std::wstring_view argument(arguments[index]);
    if (argument.size() < 3) continue;
    if (argument.find(L"://") != std::wstring_view::npos) return static_cast<std::size_t>(index);
  }
  return std::nullopt;
}

}  // namespace orvalink::host
