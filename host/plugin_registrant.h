#pragma once

#include <flutter/plugin_registry.h>

namespace orvalink::host {

// Connects the sixteen plug-ins the host is built with to the engine, in a fixed order.
void RegisterPlugins(flutter::PluginRegistry* registry);

}  // namespace orvalink::host
