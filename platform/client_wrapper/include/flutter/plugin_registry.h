#pragma once

#include <flutter_windows.h>

#include <string>

namespace flutter {

// Where plug-ins get their registrar, by plug-in name.
class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;
  // None when there is no running engine.
  virtual FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string& plugin_name) = 0;
};

}  // namespace flutter
