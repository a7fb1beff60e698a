// Orvalink's own entry point, built with a record of its console and COM calls in the stand-in
// journal, so that a test sees what a launch did inside its own process.
#include <windows.h>

#include <objbase.h>

#include <string>

#include "import_patch.h"
#include "stand_in_journal.h"

namespace {

using orvalink::host::testing::ImportPatch;
using orvalink::stand_in::Journal;

BOOL WINAPI RecordAttachConsole(DWORD process);
BOOL WINAPI RecordAllocConsole();
HRESULT WINAPI RecordCoInitializeEx(void* reserved, DWORD apartment);
void WINAPI RecordCoUninitialize();

ImportPatch attach_console("kernel32.dll", "AttachConsole", reinterpret_cast<const void*>(&RecordAttachConsole));
ImportPatch alloc_console("kernel32.dll", "AllocConsole", reinterpret_cast<const void*>(&RecordAllocConsole));
ImportPatch co_initialize("ole32.dll", "CoInitializeEx", reinterpret_cast<const void*>(&RecordCoInitializeEx));
ImportPatch co_uninitialize("ole32.dll", "CoUninitialize", reinterpret_cast<const void*>(&RecordCoUninitialize));

BOOL WINAPI RecordAttachConsole(DWORD process) {
  BOOL attached = attach_console.original<BOOL(WINAPI*)(DWORD)>()(process);
  Journal("probe: AttachConsole " + std::to_string(static_cast<long>(process)) + (attached ? " attached" : " failed") +
          (IsDebuggerPresent() ? ", debugger present" : ""));
  return attached;
}

BOOL WINAPI RecordAllocConsole() {
  BOOL allocated = alloc_console.original<BOOL(WINAPI*)()>()();
  Journal(std::string("probe: AllocConsole ") + (allocated ? "allocated" : "failed"));
  return allocated;
}

HRESULT WINAPI RecordCoInitializeEx(void* reserved, DWORD apartment) {
  Journal("probe: CoInitializeEx " + std::string(reserved ? "reserved" : "null") +
          (apartment == COINIT_APARTMENTTHREADED ? " apartment-threaded" : " other " + std::to_string(apartment)));
  return co_initialize.original<HRESULT(WINAPI*)(void*, DWORD)>()(reserved, apartment);
}

void WINAPI RecordCoUninitialize() {
  Journal("probe: CoUninitialize");
  co_uninitialize.original<void(WINAPI*)()>()();
}

}  // namespace
