// Drives a service through the Service Control Manager and watches its process, for the
// service tests. Each command prints one line of "key value" pairs:
//   service_probe query NAME            state S controls C pid P win32_exit W service_exit X
//   service_probe control NAME CODE     result R state S controls C pid P win32_exit W service_exit X
//   service_probe start NAME [ARGS...]  result R states S1,S2,... pid P [exit E]
//                                       (E: the process ended within a few seconds of starting)
//   service_probe stop-and-wait NAME    result R exit E (the service process's exit code)
//   service_probe alive PID             alive 0|1
//   service_probe kill PID              killed 0|1
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "unique_resource.h"

namespace {

using orvalink::UniqueHandle;
using orvalink::UniqueServiceHandle;

struct Scm {
  UniqueServiceHandle manager;
  UniqueServiceHandle service;
};

bool Open(Scm& scm, const wchar_t* name) {
  scm.manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (scm.manager) scm.service.reset(OpenServiceW(scm.manager.get(), name, SERVICE_ALL_ACCESS));
  if (!scm.service) std::printf("no service %lu\n", GetLastError());
  return static_cast<bool>(scm.service);
}

SERVICE_STATUS_PROCESS Query(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed);
  return status;
}

void PrintStatus(const SERVICE_STATUS_PROCESS& status) {
  std::printf("state %lu controls %lu pid %lu win32_exit %lu service_exit %lu\n", status.dwCurrentState,
              status.dwControlsAccepted, status.dwProcessId, status.dwWin32ExitCode, status.dwServiceSpecificExitCode);
}

DWORD ExitCodeAfterWait(HANDLE process, DWORD milliseconds) {
  if (WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: see the top of service_probe.cpp\n");
    return 2;
  }
  const std::wstring command = argv[1];

  if (command == L"alive" || command == L"kill") {
    DWORD pid = wcstoul(argv[2], nullptr, 10);
    UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
    bool alive = process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
    if (command == L"alive") {
      std::printf("alive %d\n", alive ? 1 : 0);
    } else {
      std::printf("killed %d\n", alive && TerminateProcess(process.get(), 9) ? 1 : 0);
    }
    return 0;
  }

  Scm scm;
  if (!Open(scm, argv[2])) return 4;

  if (command == L"query") {
    PrintStatus(Query(scm.service.get()));
  } else if (command == L"control" && argc == 4) {
    SERVICE_STATUS after{};
    BOOL ok = ControlService(scm.service.get(), wcstoul(argv[3], nullptr, 10), &after);
    std::printf("result %lu ", ok ? 0ul : GetLastError());
    PrintStatus(Query(scm.service.get()));
  } else if (command == L"start") {
    std::vector<const wchar_t*> arguments(argv + 3, argv + argc);
    BOOL ok = StartServiceW(scm.service.get(), static_cast<DWORD>(arguments.size()), arguments.data());
    std::printf("result %lu states", ok ? 0ul : GetLastError());
    DWORD last = 0, pid = 0;
    UniqueHandle process;
    for (int i = 0; i < 200; ++i) {
      SERVICE_STATUS_PROCESS status = Query(scm.service.get());
      if (status.dwCurrentState != last) std::printf("%s%lu", last ? "," : " ", status.dwCurrentState);
      last = status.dwCurrentState;
      if (!process && status.dwProcessId) {
        pid = status.dwProcessId;
        process.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
      }
      if (last == SERVICE_RUNNING || last == SERVICE_STOPPED) break;
      Sleep(50);
    }
    std::printf(" pid %lu", pid);
    if (process) {
      DWORD code = ExitCodeAfterWait(process.get(), 5000);
      if (code != STILL_ACTIVE) std::printf(" exit %lu", code);
    }
    std::printf("\n");
  } else if (command == L"stop-and-wait") {
    SERVICE_STATUS_PROCESS before = Query(scm.service.get());
    UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, before.dwProcessId));
    SERVICE_STATUS after{};
    BOOL ok = ControlService(scm.service.get(), SERVICE_CONTROL_STOP, &after);
    std::printf("result %lu", ok ? 0ul : GetLastError());
    if (process) {
      std::printf(" exit %lu", ExitCodeAfterWait(process.get(), 30000));
    }
    std::printf("\n");
  } else {
    std::fprintf(stderr, "unknown command\n");
    return 2;
  }
  return 0;
}
