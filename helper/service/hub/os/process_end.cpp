#include "os/process_end.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "os/system_error.h"

namespace orvalink::hub {
namespace {

void WriteToStandardError(std::string_view what) noexcept {
  try {
    WriteErrorLine(what);
  } catch (...) {
    // Out of memory even for the line: the exit status still tells.
  }
}

std::atomic<FailureHandler> failure_handler{WriteToStandardError};

}  // namespace

void EndProcessNow(unsigned exit_code) noexcept {
  std::fflush(stdout);
  TerminateProcess(GetCurrentProcess(), exit_code);
  std::_Exit(static_cast<int>(exit_code));  // never reached: TerminateProcess does not return on itself
}

void SetFailureHandler(FailureHandler handler) noexcept { failure_handler.store(handler); }

void EndProcessForFailure(std::string_view what) noexcept {
  failure_handler.load()(what);
  EndProcessNow(1);
}

}  // namespace orvalink::hub
