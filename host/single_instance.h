#pragma once

#include <windows.h>

namespace orvalink::host {

// Identifies the link message among WM_COPYDATA messages.
inline constexpr ULONG_PTR kLinkMessageData = 1026;

// Hands this launch over to a running instance's window, if there is one: the link goes to it,
// and the window is restored or shown and brought to the front. True when an instance was found.
bool HandOffToRunningInstance();

// Sends the running instance's window the link of this launch's command line, when it has one,
// as a zero-terminated UTF-8 WM_COPYDATA message; waits until the window has taken it.
void ForwardLinkArgument(HWND window);

}  // namespace orvalink::host
