// Orvalink.exe: hands the launch to a running instance, or starts the engine in the host window
// and runs the program's only message loop until that window is destroyed.
#include <windows.h>

#include <flutter/dart_project.h>
#include <objbase.h>

#include "debug_console.h"
#include "flutter_window.h"
#include "own_command_line.h"
#include "single_instance.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  using namespace orvalink::host;
  if (HandOffToRunningInstance()) return 0;

  // Started from a console, the engine's output goes there; a debugged run without one gets its own.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) CreateDebugConsole();

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  flutter::DartProject project(L"data");
  project.set_dart_entrypoint_arguments(CommandLineArguments());

  FlutterWindow window(project);
  // Created hidden: the application shows it through the window plug-in.
  if (!window.Create(L"Orvalink", Win32Window::Point{10, 10}, Win32Window::Size{1380, 720})) return 1;
  window.SetQuitOnClose(true);

  MSG message{};
  while (BOOL result = GetMessageW(&message, nullptr, 0, 0)) {
    // -1 is an error that leaves no message to dispatch; only WM_QUIT ends the loop.
    if (result == -1) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  CoUninitialize();
  return 0;
}
