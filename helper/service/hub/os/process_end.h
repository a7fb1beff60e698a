#pragma once

namespace orvalink::hub {

// Ends the process at once with `exit_code`, whatever its other threads are doing: no lock, no
// wait, no clean-up. TerminateProcess skips the C runtime's exit, so what a library left in
// stdout's buffer is written first.
[[noreturn]] void EndProcessNow(unsigned exit_code) noexcept;

}  // namespace orvalink::hub
