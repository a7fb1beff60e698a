#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalink::hub {

// UTF-8 to UTF-16 for Windows calls. The helper's texts are valid UTF-8 by the time they get here.
std::wstring Utf8ToWide(std::string_view text);

// UTF-16 to UTF-8; nothing when the input holds an unpaired surrogate.
std::optional<std::string> WideToUtf8(std::wstring_view text);

}  // namespace orvalink::hub
