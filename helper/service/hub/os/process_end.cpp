#include "os/process_end.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace orvalink::hub {

void EndProcessNow(unsigned exit_code) noexcept {
  std::fflush(stdout);
  TerminateProcess(GetCurrentProcess(), exit_code);
  std::_Exit(static_cast<int>(exit_code));  // never reached: TerminateProcess does not return on itself
}

}  // namespace orvalink::hub
