/*
 * Adds nothing to registration, so only the shared entry point's line is journalled.
 */
#include "plugin_stand_in.h"

void OnRegistered(FlutterDesktopPluginRegistrarRef) {}
