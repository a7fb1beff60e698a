#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "os/verification.h"
#include "unique_resource.h"

namespace orvalink::hub {

// A started core: its process and main-thread handles, and the read end of its standard error.
struct LaunchedCore {
  UniqueHandle process;
  UniqueHandle thread;
  UniqueHandle stderr_read;
};

// Why a core did not start.
struct LaunchFailure {
  std::string error;         // the start error text; empty when `substituted`
  bool substituted = false;  // the process proved to be another file, or from another folder,
                             // than the one verified
};

// A started core, or why not: the value-or-failure shape of the hub, as StartDecoding and the
// route table's outcomes are.
using LaunchResult = std::variant<LaunchedCore, LaunchFailure>;

// Starts the `verified` file with `arg` as its one argument; `path` is how the caller named it,
// and the first element of the command line. Standard error goes to a new pipe, standard
// input and output are the helper's own. The core inherits only the handles it is handed.
LaunchResult LaunchCore(const Verification& verified, std::string_view path, std::string_view arg);

// Ends a core with exit code 1 and waits for it; failures are of no interest to anyone.
void TerminateCore(HANDLE process);

}  // namespace orvalink::hub
