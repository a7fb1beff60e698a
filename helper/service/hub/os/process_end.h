#pragma once

#include <string_view>

namespace orvalink::hub {

// Ends the process at once with `exit_code`, whatever its other threads are doing: no lock, no
// wait, no clean-up. TerminateProcess skips the C runtime's exit, so what a library left in
// stdout's buffer is written first.
[[noreturn]] void EndProcessNow(unsigned exit_code) noexcept;

// How the process tells of a failure that ends it. By default one line on standard error; the
// service, which has none, installs its own before it serves.
using FailureHandler = void (*)(std::string_view what) noexcept;
void SetFailureHandler(FailureHandler handler) noexcept;

// Tells of `what` through the failure handler, then ends the process with exit status 1.
[[noreturn]] void EndProcessForFailure(std::string_view what) noexcept;

}  // namespace orvalink::hub
