#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvalink::hub {

// The one form in which an operating-system error reaches a client or standard error:
// the system's message for `code`, then " (os error <code>)".
std::string SystemErrorText(std::uint32_t code);

// Writes `line` and a line feed to standard error as they are, without text-mode translation.
void WriteErrorLine(std::string_view line);

}  // namespace orvalink::hub
