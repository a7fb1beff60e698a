// Links: SendAppLink from a second launch, and the link message on the running instance's window.
#include <string>

#include "plugin_stand_in.h"
#include "stand_in_journal.h"
#include "utf16.h"

using orvalink::stand_in::Journal;
using orvalink::stand_in::PointerText;

namespace {

constexpr ULONG_PTR kLinkMessage = 1026;

// Comes back empty when GetClassNameW fails and returns 0, for example on a null window.
std::string ClassOf(HWND window) {
  wchar_t name[256] = L"";
  int length = GetClassNameW(window, name, 256);
  return orvalink::WideToUtf8Replacing(std::wstring_view(name, length > 0 ? length : 0));
}

// Returning false leaves the message to other handlers; true ends its handling, with *result as
// the reply to the sender.
bool TakeLinkMessage(HWND, UINT message, WPARAM, LPARAM lparam, void*, LRESULT* result) {
  if (message != WM_COPYDATA) return false;
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  if (!data || data->dwData != kLinkMessage) return false;
  // The length comes from cbData, not from a search for a terminator, and one trailing zero is
  // dropped: the four bytes "a:b\0" are journalled as "link a:b, 4 bytes".
  std::string bytes;
  if (data->lpData) bytes.assign(static_cast<const char*>(data->lpData), data->cbData);
  bool terminated = !bytes.empty() && bytes.back() == '\0';
  if (terminated) bytes.pop_back();
  Journal("app_links: link " + bytes + (terminated ? "" : " (not zero-terminated)") + ", " +
          std::to_string(data->cbData) + " bytes");
  *result = TRUE;
  return true;
}

}  // namespace

void OnRegistered(FlutterDesktopPluginRegistrarRef registrar) {
  FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(registrar, TakeLinkMessage, nullptr);
}

// Journals the target window and its class, and sends nothing to it.
extern "C" __declspec(dllexport) void SendAppLink(HWND window) {
  Journal("app_links: SendAppLink to " + PointerText(window) + " of class " + ClassOf(window));
}
