/*
 * Journals the registration with the registrar's address, null included, and sets up nothing in
 * the engine.
 */
#include "firebase_core_plugin_c_api.h"

#include <string>

#include "stand_in_journal.h"

void FirebaseCorePluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  orvalink::stand_in::Journal("plugin: FirebaseCorePluginCApi registered with " +
                              orvalink::stand_in::PointerText(registrar));
}
