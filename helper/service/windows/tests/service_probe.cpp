// Asks the Service Control Manager about a service, as the service tests need:
//   service_probe query NAME          prints "state S controls C pid P exit E"
//   service_probe control NAME CODE   sends a control code; prints "result R" and the status after it
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

void PrintStatus(const SERVICE_STATUS_PROCESS& status) {
  std::printf("state %lu controls %lu pid %lu exit %lu\n", status.dwCurrentState, status.dwControlsAccepted,
              status.dwProcessId, status.dwWin32ExitCode);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: service_probe query NAME | control NAME CODE\n");
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return 3;
  SC_HANDLE service = OpenServiceW(manager, argv[2], SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_STOP |
                                                         SERVICE_USER_DEFINED_CONTROL | SERVICE_PAUSE_CONTINUE);
  if (!service) {
    std::printf("no service (%lu)\n", GetLastError());
    return 4;
  }
  if (wcscmp(argv[1], L"control") == 0 && argc == 4) {
    SERVICE_STATUS after{};
    BOOL ok = ControlService(service, static_cast<DWORD>(wcstoul(argv[3], nullptr, 10)), &after);
    std::printf("result %lu\n", ok ? 0ul : GetLastError());
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return 5;
  }
  PrintStatus(status);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}
