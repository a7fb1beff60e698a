#pragma once

// UTF-8 <-> UTF-16, the one conversion that every program here uses to talk to Windows.

#include <optional>
#include <string>
#include <string_view>

namespace orvalink {

// UTF-8 to UTF-16. Never refuses: each ill-formed sequence becomes U+FFFD, as the system
// converts it. Empty text gives empty text.
std::wstring Utf8ToWide(std::string_view text);

// UTF-16 to UTF-8. Nothing when the text holds an unpaired surrogate. Empty text gives empty text.
std::optional<std::string> WideToUtf8(std::wstring_view text);

// UTF-16 to UTF-8 that never refuses: each unpaired surrogate becomes U+FFFD. For text passed on
// or written down as it is, where a lossy copy beats none.
std::string WideToUtf8Replacing(std::wstring_view text);

}  // namespace orvalink
