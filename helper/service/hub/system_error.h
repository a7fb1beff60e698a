#pragma once

#include <cstdint>
#include <string>

namespace orvalink::hub {

// The one form in which an operating-system error reaches a client or standard error:
// the system's message for `code`, then " (os error <code>)".
std::string SystemErrorText(std::uint32_t code);

}  // namespace orvalink::hub
