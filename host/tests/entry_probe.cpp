// Orvalink's own entry point, built with a record of its console, COM and window-showing calls in
// the stand-in journal, so that a test sees what a launch did inside its own process. Its first
// GetMessageW fails, leaving a close request for the host window in the message record, which a
// loop that dispatched after a failure would act on.
#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <string>

#include "import_patch.h"
#include "stand_in_journal.h"

namespace {

using orvalink::host::testing::ImportPatch;
using orvalink::stand_in::Journal;
using orvalink::stand_in::PointerText;

// Declared ahead because the two sides need each other: the patches below take the addresses of
// these functions, and the functions reach the real calls through the patches.
BOOL WINAPI RecordAttachConsole(DWORD process);
BOOL WINAPI RecordAllocConsole();
HRESULT WINAPI RecordCoInitializeEx(void* reserved, DWORD apartment);
void WINAPI RecordCoUninitialize();
BOOL WINAPI RecordShowWindow(HWND window, int command);
BOOL WINAPI RecordSetWindowPos(HWND window, HWND insert_after, int x, int y, int width, int height, UINT flags);
BOOL WINAPI RecordSetForegroundWindow(HWND window);
BOOL WINAPI FailFirstGetMessageW(MSG* message, HWND window, UINT first, UINT last);

// These are globals so that they are constructed before the entry point runs and its first calls
// already arrive at the replacements. Each patch also gives access to the function it replaced,
// and the type passed to original must match that function's signature exactly.
ImportPatch attach_console("kernel32.dll", "AttachConsole", reinterpret_cast<const void*>(&RecordAttachConsole));
ImportPatch alloc_console("kernel32.dll", "AllocConsole", reinterpret_cast<const void*>(&RecordAllocConsole));
ImportPatch co_initialize("ole32.dll", "CoInitializeEx", reinterpret_cast<const void*>(&RecordCoInitializeEx));
ImportPatch co_uninitialize("ole32.dll", "CoUninitialize", reinterpret_cast<const void*>(&RecordCoUninitialize));
ImportPatch show_window("user32.dll", "ShowWindow", reinterpret_cast<const void*>(&RecordShowWindow));
ImportPatch set_window_pos("user32.dll", "SetWindowPos", reinterpret_cast<const void*>(&RecordSetWindowPos));
ImportPatch get_message("user32.dll", "GetMessageW", reinterpret_cast<const void*>(&FailFirstGetMessageW));
ImportPatch set_foreground("user32.dll", "SetForegroundWindow",
                           reinterpret_cast<const void*>(&RecordSetForegroundWindow));

// The real call comes first because its result is part of the line. ATTACH_PARENT_PROCESS is the
// DWORD 0xFFFFFFFF, which the cast to long prints as -1. The debugger is noted too, since the
// entry point makes a console of its own only when attaching failed and a debugger is present.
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

// The apartment value is compared as a whole, so an extra flag shows up: apartment-threaded (2)
// combined with 4 would be written as "other 6". A launch that was handed to a running instance
// returns before this call and leaves no such line.
HRESULT WINAPI RecordCoInitializeEx(void* reserved, DWORD apartment) {
  Journal("probe: CoInitializeEx " + std::string(reserved ? "reserved" : "null") +
          (apartment == COINIT_APARTMENTTHREADED ? " apartment-threaded" : " other " + std::to_string(apartment)));
  return co_initialize.original<HRESULT(WINAPI*)(void*, DWORD)>()(reserved, apartment);
}

void WINAPI RecordCoUninitialize() {
  Journal("probe: CoUninitialize");
  co_uninitialize.original<void(WINAPI*)()>()();
}

// Written before the real call, so that this line precedes whatever the call itself sets off.
BOOL WINAPI RecordShowWindow(HWND window, int command) {
  Journal("probe: ShowWindow " + PointerText(window) + " " + std::to_string(command));
  return show_window.original<BOOL(WINAPI*)(HWND, int)>()(window, command);
}

BOOL WINAPI RecordSetWindowPos(HWND window, HWND insert_after, int x, int y, int width, int height, UINT flags) {
  char hex[16];
  // The hand-off's flags, SWP_SHOWWINDOW (0x40), SWP_NOMOVE (2) and SWP_NOSIZE (1), come out as
  // 0x43. The longest text is "0x", eight digits and the ending zero, 11 characters, which fits
  // the buffer.
  std::snprintf(hex, sizeof hex, "0x%x", flags);
  Journal("probe: SetWindowPos " + PointerText(window) + " after " + PointerText(insert_after) + " flags " + hex);
  return set_window_pos.original<BOOL(WINAPI*)(HWND, HWND, int, int, int, int, UINT)>()(window, insert_after, x, y,
                                                                                        width, height, flags);
}

BOOL WINAPI RecordSetForegroundWindow(HWND window) {
  Journal("probe: SetForegroundWindow " + PointerText(window));
  return set_foreground.original<BOOL(WINAPI*)(HWND)>()(window);
}

BOOL WINAPI FailFirstGetMessageW(MSG* message, HWND window, UINT first, UINT last) {
  // Static, so that only the first call in the process fails and later ones go to the real
  // function.
  static bool failed = false;
  if (!failed) {
    failed = true;
    *message = MSG{};
    message->hwnd = FindWindowW(L"ORVALINK_WIN32_WINDOW", nullptr);
    message->message = WM_CLOSE;
    Journal("probe: GetMessageW failed once");
    // The queue has not been touched, so no real message is lost. -1 is not zero, so the entry
    // point's loop goes on, and it has to skip the dispatch, or the WM_CLOSE above would close the
    // window.
    return -1;
  }
  return get_message.original<BOOL(WINAPI*)(MSG*, HWND, UINT, UINT)>()(message, window, first, last);
}

}  // namespace
