#include "single_instance.h"

#include <plugin_entry_points.h>

#include <string>

#include "link_argument.h"
#include "own_command_line.h"
#include "utf16.h"
#include "win32_window.h"

namespace orvalink::host {

namespace {

// The placement is asked for with a length field of 44, the structure's size on every Windows.
static_assert(sizeof(WINDOWPLACEMENT) == 44);

// The link as the running instance receives it: UTF-8 with its terminating zero byte. Never
// refuses input: an unpaired surrogate becomes the replacement character.
std::string LinkBytes(const wchar_t* link) { return WideToUtf8Replacing(link) + '\0'; }

int ShowCommandFor(UINT placement) {
  if (placement == SW_SHOWMINIMIZED) return SW_RESTORE;
  if (placement == SW_SHOWMAXIMIZED) return SW_SHOWMAXIMIZED;
  return SW_SHOW;
}

}  // namespace

void ForwardLinkArgument(HWND window) {
  SplitCommandLine command_line;
  if (!command_line) return;
  std::optional<std::size_t> link = FindLinkArgument(command_line.count(), command_line.arguments());
  if (!link) return;
  std::string bytes = LinkBytes(command_line.arguments()[*link]);
  COPYDATASTRUCT data{kLinkMessageData, static_cast<DWORD>(bytes.size()), bytes.data()};
  // This process has no window of its own to name as the sender.
  SendMessageW(window, WM_COPYDATA, reinterpret_cast<WPARAM>(window), reinterpret_cast<LPARAM>(&data));
}

bool HandOffToRunningInstance() {
  HWND window = FindWindowW(kWindowClassName, nullptr);
  if (!window) return false;
  SendAppLink(window);
  ForwardLinkArgument(window);

  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  // On failure showCmd stays 0, which shows the window as it is.
  GetWindowPlacement(window, &placement);
  ShowWindow(window, ShowCommandFor(placement.showCmd));
  SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE);
  SetForegroundWindow(window);
  return true;
}

}  // namespace orvalink::host
