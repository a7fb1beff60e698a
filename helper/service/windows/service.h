#pragma once

#include <windows.h>

namespace orvalink::service {

inline constexpr wchar_t kServiceName[] = L"OrvalinkHelperService";

// Called by the Service Control Manager on a thread of its own: builds the runtime and drives
// the service task on this thread until the control server returns.
void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);

// Runs on the dispatcher thread. A stop reports SERVICE_STOPPED and ends the process at once
// with exit code 0.
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

}  // namespace orvalink::service
