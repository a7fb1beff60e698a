#pragma once

#include <windows.h>

namespace orvalink::host {

// Gives the window's title bar the system's app theme: dark when "AppsUseLightTheme" is 0,
// light otherwise; when the value cannot be read the window keeps the default.
void ApplySystemTheme(HWND window);

}  // namespace orvalink::host
