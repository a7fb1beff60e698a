// The adversarial soak's eyes inside the Wine prefix:
//   soak_probe figures SERVICE OUT_FILE STOP_FILE INTERVAL_MS
//     every INTERVAL_MS until STOP_FILE exists, appends one line about SERVICE's process to
//     OUT_FILE: "pid P working_set B peak_working_set B threads T handles H" (sizes in bytes);
//     a file, so that the soak reads the figures while they come. Handles are counted in the
//     system's handle table, because Wine's GetProcessHandleCount answers 0 for every process.
//   soak_probe silent-pipe NAME STOP_FILE
//     serves \\.\pipe\NAME and never answers; at the end prints "connected 0|1", whether any
//     client ever opened it
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "unique_resource.h"

namespace {

using orvalink::UniqueHandle;
using orvalink::UniqueServiceHandle;

bool Exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

DWORD ServicePid(const wchar_t* name) {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return 0;
  UniqueServiceHandle service(OpenServiceW(manager.get(), name, SERVICE_QUERY_STATUS));
  if (!service) return 0;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return 0;
  }
  return status.dwProcessId;
}

unsigned long ThreadsOf(DWORD pid) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  unsigned long count = 0;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    count += entry.th32OwnerProcessID == pid;
  }
  return count;
}

// The system handle table's layout (SystemExtendedHandleInformation), which winternl.h leaves out.
struct HandleEntry {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// Handles PID holds, or -1 when the table cannot be read.
long HandlesOf(DWORD pid) {
  static auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return -1;
  std::vector<unsigned char> buffer(1 << 20);
  ULONG needed = 0;
  LONG status;
  while ((status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                         &needed)) == kInfoLengthMismatch) {
    buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 65536));
  }
  if (status < 0) return -1;
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  long count = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i) count += table->entries[i].process_id == pid;
  return count;
}

int Figures(const wchar_t* service, const wchar_t* out_file, const wchar_t* stop_file, DWORD interval) {
  std::FILE* out = _wfopen(out_file, L"a");
  if (!out) return 1;
  while (!Exists(stop_file)) {
    DWORD pid = ServicePid(service);
    UniqueHandle process(pid ? OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid) : nullptr);
    PROCESS_MEMORY_COUNTERS memory{};
    if (process && GetProcessMemoryInfo(process.get(), &memory, sizeof memory)) {
      std::fprintf(out, "pid %lu working_set %llu peak_working_set %llu threads %lu handles %ld\n", pid,
                   static_cast<unsigned long long>(memory.WorkingSetSize),
                   static_cast<unsigned long long>(memory.PeakWorkingSetSize), ThreadsOf(pid), HandlesOf(pid));
    } else {
      std::fprintf(out, "pid %lu error %lu\n", pid, GetLastError());
    }
    std::fflush(out);
    Sleep(interval);
  }
  std::fclose(out);
  return 0;
}

int SilentPipe(const wchar_t* name, const wchar_t* stop_file) {
  const std::wstring path = std::wstring(L"\\\\.\\pipe\\") + name;
  UniqueHandle pipe(CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 4096,
                                     4096, 0, nullptr));
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!pipe || !event) {
    std::printf("error %lu\n", GetLastError());
    return 1;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  bool connected = !ConnectNamedPipe(pipe.get(), &overlapped) && GetLastError() == ERROR_PIPE_CONNECTED;
  std::printf("listening\n");
  std::fflush(stdout);
  while (!Exists(stop_file)) {
    if (WaitForSingleObject(event.get(), 100) == WAIT_OBJECT_0) connected = true;
  }
  CancelIoEx(pipe.get(), &overlapped);
  std::printf("connected %d\n", connected ? 1 : 0);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 6 && std::wcscmp(argv[1], L"figures") == 0) {
    return Figures(argv[2], argv[3], argv[4], std::wcstoul(argv[5], nullptr, 10));
  }
  if (argc == 4 && std::wcscmp(argv[1], L"silent-pipe") == 0) return SilentPipe(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: soak_probe figures SERVICE OUT_FILE STOP_FILE INTERVAL_MS | silent-pipe NAME STOP_FILE\n");
  return 2;
}
