// One stand-in plug-in library. The build names its entry point (ORVALINK_PLUGIN_ENTRY) and
// plug-in name (ORVALINK_PLUGIN_NAME).
#include "plugin_stand_in.h"

#include <string>

#include "stand_in_journal.h"

extern "C" __declspec(dllexport) void ORVALINK_PLUGIN_ENTRY(FlutterDesktopPluginRegistrarRef registrar) {
  orvalink::stand_in::Journal(std::string("plugin: ") + ORVALINK_PLUGIN_NAME + " registered with " +
                              orvalink::stand_in::PointerText(registrar));
  if (registrar) OnRegistered(registrar);
}
