// The floor for any hand-off launch: bound at load time to the engine and the fifteen plug-in
// libraries as Orvalink.exe is, it only looks for a window by class and exits.
#include <windows.h>

#include <flutter_windows.h>
#include <plugin_entry_points.h>

namespace {

// Referenced so that the linker keeps every library in the import table; never called.
const void* const volatile kBound[] = {
    reinterpret_cast<const void*>(&FlutterDesktopGetDpiForMonitor),
    reinterpret_cast<const void*>(&AppLinksPluginCApiRegisterWithRegistrar),
    reinterpret_cast<const void*>(&ConnectivityPlusWindowsPluginRegisterWithRegistrar),
    reinterpret_cast<const void*>(&DesktopWebviewWindowPluginRegisterWithRegistrar),
    reinterpret_cast<const void*>(&DynamicColorPluginCApiRegisterWithRegistrar),
    reinterpret_cast<const void*>(&FileSelectorWindowsRegisterWithRegistrar),
    reinterpret_cast<const void*>(&FlutterJsPluginRegisterWithRegistrar),
    reinterpret_cast<const void*>(&HotkeyManagerWindowsPluginCApiRegisterWithRegistrar),
    reinterpret_cast<const void*>(&PermissionHandlerWindowsPluginRegisterWithRegistrar),
    reinterpret_cast<const void*>(&ProxyPluginCApiRegisterWithRegistrar),
    reinterpret_cast<const void*>(&ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar),
    reinterpret_cast<const void*>(&TrayManagerPluginRegisterWithRegistrar),
    reinterpret_cast<const void*>(&UrlLauncherWindowsRegisterWithRegistrar),
    reinterpret_cast<const void*>(&WebviewWindowsPluginRegisterWithRegistrar),
    reinterpret_cast<const void*>(&WindowExtPluginCApiRegisterWithRegistrar),
    reinterpret_cast<const void*>(&WindowManagerPluginRegisterWithRegistrar),
};

}  // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  return kBound[0] && FindWindowW(L"ORVALINK_BENCH_NO_SUCH_CLASS", nullptr) ? 1 : 0;
}
