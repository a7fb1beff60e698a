/*
 * Hosts a Flutter view controller in a native window and ties the engine's life to that window.
 * Creation builds the controller at the client size, registers the plug-ins and then makes the
 * view the window's content. From then on a message goes to the base class only if the engine
 * gives no result for it. Destruction releases the controller before the base class does its own
 * part.
 */
#include "flutter_window.h"

#include "plugin_registrant.h"

namespace orvalink::host {

FlutterWindow::FlutterWindow(const flutter::DartProject& project) : project_(project) {}

FlutterWindow::~FlutterWindow() { flutter_controller_ = nullptr; }

bool FlutterWindow::OnCreate() {
  if (!Win32Window::OnCreate()) return false;

  RECT frame = ClientArea();
  flutter_controller_ =
      std::make_unique<flutter::FlutterViewController>(frame.right - frame.left, frame.bottom - frame.top, project_);
  // The constructor can return with no usable engine or view, for example when the data folder
  // lacks the application; stopping here keeps RegisterPlugins from being given a null registry.
  if (!flutter_controller_->engine() || !flutter_controller_->view()) return false;

  RegisterPlugins(flutter_controller_->engine());
  SetContent(flutter_controller_->view()->GetNativeWindow());
  // The application shows the window itself, through the window plug-in, not on the first frame.
  flutter_controller_->engine()->SetNextFrameCallback([] {});
  // Asks for another frame, so that one is still to come even if the first was finished before the
  // callback was set.
  flutter_controller_->ForceRedraw();
  return true;
}

void FlutterWindow::OnDestroy() {
  // Assigning nullptr clears the pointer before the controller is deleted, so a message sent
  // during its teardown finds no controller and goes to the base class.
  flutter_controller_ = nullptr;
  Win32Window::OnDestroy();
}

LRESULT FlutterWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  if (flutter_controller_) {
    if (std::optional<LRESULT> result = flutter_controller_->HandleTopLevelWindowProc(window, message, wparam, lparam))
      return *result;
  }
  // The controller is tested again because messages also arrive before it is created and after it
  // is released. The function does not return here, so the base class sees the font change too.
  if (message == WM_FONTCHANGE && flutter_controller_ && flutter_controller_->engine())
    flutter_controller_->engine()->ReloadSystemFonts();
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

}  // namespace orvalink::host
