/*
 * Joins an engine, a native view controller and its view, and passes top-level window messages on
 * to the controller. Ownership of the engine moves to the native controller during construction.
 * If that fails, the controller handle stays null and the later calls do nothing.
 */
#include "flutter/flutter_view_controller.h"

#include <iostream>

namespace flutter {

FlutterViewController::FlutterViewController(int width, int height, const DartProject& project) {
  engine_ = std::make_unique<FlutterEngine>(project);
  controller_ = FlutterDesktopViewControllerCreate(width, height, engine_->RelinquishEngine());
  if (!controller_) {
    // The engine went with the failed controller.
    engine_.reset();
    std::cerr << "Failed to create view controller." << std::endl;
    return;
  }
  // The engine was handed to the controller without a call to Run, so the wrapper has to be told
  // that it is running.
  engine_->MarkRunning();
  view_ = std::make_unique<FlutterView>(FlutterDesktopViewControllerGetView(controller_));
}

FlutterViewController::~FlutterViewController() {
  // The engine goes with the controller; the wrapper gave up its ownership and will not destroy it
  // a second time.
  if (controller_) FlutterDesktopViewControllerDestroy(controller_);
}

void FlutterViewController::ForceRedraw() {
  if (controller_) FlutterDesktopViewControllerForceRedraw(controller_);
}

std::optional<LRESULT> FlutterViewController::HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam,
                                                                       LPARAM lparam) {
  LRESULT result = 0;
  // The result counts only when the call reports the message as handled. An empty return tells the
  // caller to process the message itself, which a returned 0 does not.
  if (controller_ &&
      FlutterDesktopViewControllerHandleTopLevelWindowProc(controller_, window, message, wparam, lparam, &result)) {
    return result;
  }
  return std::nullopt;
}

}  // namespace flutter
