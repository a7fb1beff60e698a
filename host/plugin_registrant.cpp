/*
 * Fetches a registrar for each plug-in from the engine's registry and passes it to that plug-in's
 * entry point, which connects the native code to the engine. The string is the key under which the
 * registry knows the plug-in, and it has to go with the function called on the same line. The host
 * window runs this once its engine exists and before the view becomes its content.
 */
#include "plugin_registrant.h"

#include <firebase_core_plugin_c_api.h>
#include <plugin_entry_points.h>

namespace orvalink::host {

// The registry is used unchecked, so the caller must have an engine. The calls are in alphabetical
// order, and the window tests hold the same list, so a plug-in added here has to be added there at
// the same place.
void RegisterPlugins(flutter::PluginRegistry* registry) {
  // Every entry point is called, even when the registry has no registrar to give.
  AppLinksPluginCApiRegisterWithRegistrar(registry->GetRegistrarForPlugin("AppLinksPluginCApi"));
  ConnectivityPlusWindowsPluginRegisterWithRegistrar(registry->GetRegistrarForPlugin("ConnectivityPlusWindowsPlugin"));
  DesktopWebviewWindowPluginRegisterWithRegistrar(registry->GetRegistrarForPlugin("DesktopWebviewWindowPlugin"));
  DynamicColorPluginCApiRegisterWithRegistrar(registry->GetRegistrarForPlugin("DynamicColorPluginCApi"));
  FileSelectorWindowsRegisterWithRegistrar(registry->GetRegistrarForPlugin("FileSelectorWindows"));
  // The host program exports this entry point itself; a test looks it up in the running program
  // and compares the addresses.
  FirebaseCorePluginCApiRegisterWithRegistrar(registry->GetRegistrarForPlugin("FirebaseCorePluginCApi"));
  FlutterJsPluginRegisterWithRegistrar(registry->GetRegistrarForPlugin("FlutterJsPlugin"));
  HotkeyManagerWindowsPluginCApiRegisterWithRegistrar(
      registry->GetRegistrarForPlugin("HotkeyManagerWindowsPluginCApi"));
  PermissionHandlerWindowsPluginRegisterWithRegistrar(
      registry->GetRegistrarForPlugin("PermissionHandlerWindowsPlugin"));
  ProxyPluginCApiRegisterWithRegistrar(registry->GetRegistrarForPlugin("ProxyPluginCApi"));
  ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar(
      registry->GetRegistrarForPlugin("ScreenRetrieverWindowsPluginCApi"));
  TrayManagerPluginRegisterWithRegistrar(registry->GetRegistrarForPlugin("TrayManagerPlugin"));
  UrlLauncherWindowsRegisterWithRegistrar(registry->GetRegistrarForPlugin("UrlLauncherWindows"));
  WebviewWindowsPluginRegisterWithRegistrar(registry->GetRegistrarForPlugin("WebviewWindowsPlugin"));
  WindowExtPluginCApiRegisterWithRegistrar(registry->GetRegistrarForPlugin("WindowExtPluginCApi"));
  WindowManagerPluginRegisterWithRegistrar(registry->GetRegistrarForPlugin("WindowManagerPlugin"));
}

}  // namespace orvalink::host
