#pragma once

namespace orvalink::host {

// A console of the host's own, for a debugged run that has none: the standard streams and the
// engine's output go to it. Silent when no console can be had.
void CreateDebugConsole();

}  // namespace orvalink::host
