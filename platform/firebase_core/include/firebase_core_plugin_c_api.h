#pragma once

#include <flutter_windows.h>

// The Firebase core plug-in is compiled into the host, which exports its entry point.
extern "C" __declspec(dllexport) void FirebaseCorePluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);
