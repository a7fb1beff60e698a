#include "debug_console.h"

#include <windows.h>

#include <flutter_windows.h>
#include <io.h>

#include <cstdio>
#include <iostream>

namespace orvalink::host {

void CreateDebugConsole() {
  if (!AllocConsole()) return;
  FILE* reopened = nullptr;
  if (freopen_s(&reopened, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
  // Standard error falls back on standard output's descriptor, the one known to be usable.
  if (freopen_s(&reopened, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
  std::ios::sync_with_stdio(true);
  FlutterDesktopResyncOutputStreams();
}

}  // namespace orvalink::host
