/*
 * Wraps an engine handle of Flutter's desktop C API, from creation out of a project's settings to
 * destruction. A failed creation leaves the handle null, and the methods that use the engine check
 * for that first. Plugin registrars are given out only once the engine is marked as running. The
 * destructor destroys the engine unless RelinquishEngine has passed that duty on.
 */
#include "flutter/flutter_engine.h"

#include <iostream>
#include <vector>

namespace flutter {

FlutterEngine::FlutterEngine(const DartProject& project) : entrypoint_(project.dart_entrypoint()) {
  std::vector<const char*> argv;
  for (const std::string& argument : project.dart_entrypoint_arguments()) argv.push_back(argument.c_str());
  FlutterDesktopEngineProperties properties{};
  properties.assets_path = project.assets_path().c_str();
  properties.icu_data_path = project.icu_data_path().c_str();
  properties.aot_library_path = project.aot_library_path().c_str();
  properties.dart_entrypoint = entrypoint_.c_str();
  properties.dart_entrypoint_argc = static_cast<int>(argv.size());
  // data() of an empty vector need not be null, so no arguments are passed plainly as null with a
  // count of 0.
  properties.dart_entrypoint_argv = argv.empty() ? nullptr : argv.data();
  engine_ = FlutterDesktopEngineCreate(&properties);
}

FlutterEngine::~FlutterEngine() {
  if (engine_ && owns_engine_) FlutterDesktopEngineDestroy(engine_);
}

bool FlutterEngine::Run() {
  if (!engine_) return false;
  // A repeated call does not start the engine again. After a failed start the flag is still false,
  // so a later call tries once more.
  if (running_) return true;
  running_ = FlutterDesktopEngineRun(engine_, entrypoint_.c_str());
  return running_;
}

FlutterDesktopPluginRegistrarRef FlutterEngine::GetRegistrarForPlugin(const std::string& plugin_name) {
  if (!engine_ || !running_) {
    std::cerr << "Cannot get plugin registrar on an engine that isn't running; call Run first." << std::endl;
    return nullptr;
  }
  return FlutterDesktopEngineGetPluginRegistrar(engine_, plugin_name.c_str());
}

void FlutterEngine::ReloadSystemFonts() {
  if (engine_) FlutterDesktopEngineReloadSystemFonts(engine_);
}

void FlutterEngine::SetNextFrameCallback(std::function<void()> callback) {
  if (!engine_) return;
  // Stored before the engine is told, so that it is there when OnNextFrame runs. A callback still
  // waiting is replaced. The engine gets a plain pointer to this object, which must therefore
  // still exist when the frame comes.
  next_frame_callback_ = std::move(callback);
  FlutterDesktopEngineSetNextFrameCallback(engine_, &FlutterEngine::OnNextFrame, this);
}

void FlutterEngine::OnNextFrame(void* user_data) {
  auto* self = static_cast<FlutterEngine*>(user_data);
  // Moved out and cleared before the call, so the callback can itself set the next one without
  // having it wiped afterwards.
  std::function<void()> callback = std::move(self->next_frame_callback_);
  self->next_frame_callback_ = nullptr;
  if (callback) callback();
}

FlutterDesktopEngineRef FlutterEngine::RelinquishEngine() {
  // The handle is kept, so the other methods go on working for as long as the new owner keeps the
  // engine alive.
  owns_engine_ = false;
  return engine_;
}

}  // namespace flutter
