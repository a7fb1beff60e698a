#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "unique_resource.h"

namespace orvalink::hub {

// A started core: its process and main-thread handles, and the read end of its standard error.
struct LaunchedCore {
  UniqueHandle process;
  UniqueHandle thread;
  UniqueHandle stderr_read;
};

// Either a started core, or the start error text, or neither when the process proved to be
// another file than the one verified (a folder on its path was swapped meanwhile).
struct LaunchResult {
  std::optional<LaunchedCore> core;
  std::string error;
  bool substituted = false;
};

// Starts the file open as `program` with `arg` as its one argument; `path` is how the caller named
// it, and the first element of the command line. Standard error goes to a new pipe, standard
// input and output are the helper's own. The core inherits only the handles it is handed.
LaunchResult LaunchCore(HANDLE program, std::string_view path, std::string_view arg);

// Ends a core with exit code 1 and waits for it; failures are of no interest to anyone.
void TerminateCore(HANDLE process);

}  // namespace orvalink::hub
