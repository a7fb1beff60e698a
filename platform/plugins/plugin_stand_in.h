#pragma once

#include <flutter_windows.h>

// What a stand-in plug-in does beyond recording its registration; plain_plugin.cpp does nothing.
void OnRegistered(FlutterDesktopPluginRegistrarRef registrar);
