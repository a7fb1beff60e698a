// The window plug-in: the application shows the host's window through it.
#include <string>

#include "plugin_stand_in.h"
#include "stand_in_journal.h"

namespace {

void OnMethod(const char* method, void* user_data) {
  auto registrar = static_cast<FlutterDesktopPluginRegistrarRef>(user_data);
  if (std::string(method) != "show") return;
  HWND view = FlutterDesktopViewGetHWND(FlutterDesktopPluginRegistrarGetView(registrar));
  // GA_ROOT climbs from the view to the top-level window that holds it; without a view or a root,
  // "show" leaves no journal line.
  HWND window = view ? GetAncestor(view, GA_ROOT) : nullptr;
  if (!window) return;
  ShowWindow(window, SW_SHOW);
  orvalink::stand_in::Journal("window_manager: window " + orvalink::stand_in::PointerText(window) + " shown");
}

}  // namespace

// The registrar doubles as user_data, which is how OnMethod finds its way back to the view.
void OnRegistered(FlutterDesktopPluginRegistrarRef registrar) {
  FlutterDesktopPluginRegistrarSetMethodHandler(registrar, "window_manager", OnMethod, registrar);
}
