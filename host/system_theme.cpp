/*
 * Copies the current user's app theme setting from the registry to a window attribute of the
 * Desktop Window Manager, once per call, so a later change of theme shows only after another call.
 */
#include "system_theme.h"

#include <dwmapi.h>

namespace orvalink::host {

namespace {
// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers lack the name.
constexpr DWORD kUseImmersiveDarkMode = 20;
}  // namespace

void ApplySystemTheme(HWND window) {
  DWORD light_theme = 0;
  DWORD size = sizeof light_theme;
  // The type filter makes a value that is not a DWORD fail the call instead of filling the
  // variable with something else.
  LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light_theme, &size);
  if (status != ERROR_SUCCESS) return;
  // The two settings run opposite ways: a stored 0 becomes TRUE for dark, a stored 1 becomes
  // FALSE.
  BOOL dark = light_theme == 0 ? TRUE : FALSE;
  DwmSetWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof dark);
}

}  // namespace orvalink::host
