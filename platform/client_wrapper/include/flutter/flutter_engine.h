#pragma once

#include <flutter_windows.h>

#include <functional>
#include <string>

#include "dart_project.h"
#include "plugin_registry.h"

namespace flutter {

class FlutterViewController;

class FlutterEngine : public PluginRegistry {
 public:
  explicit FlutterEngine(const DartProject& project);
  ~FlutterEngine() override;
  FlutterEngine(const FlutterEngine&) = delete;
  FlutterEngine& operator=(const FlutterEngine&) = delete;

  // Starts the application's entrypoint; a view controller does this itself.
  bool Run();

  FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string& plugin_name) override;
  void ReloadSystemFonts();
  // Runs once, after the next frame, and is then released.
  void SetNextFrameCallback(std::function<void()> callback);

 private:
  friend class FlutterViewController;

  // Hands the engine to a view controller, which ends it.
  FlutterDesktopEngineRef RelinquishEngine();
  void MarkRunning() { running_ = true; }

  static void OnNextFrame(void* user_data);

  FlutterDesktopEngineRef engine_ = nullptr;
  bool owns_engine_ = true;
  bool running_ = false;
  std::string entrypoint_;
  std::function<void()> next_frame_callback_;
};

}  // namespace flutter
