#include "win32_window.h"

#include <flutter_windows.h>

#include <cstdint>

#include "dpi_scaling.h"
#include "system_theme.h"
#include "unique_resource.h"

namespace orvalink::host {

namespace {

constexpr WORD kIconResource = 101;

// Windows objects alive in the process; the class goes when the last one does.
std::int32_t active_window_count = 0;

class WindowClass {
 public:
  // Created on first use and never freed, so that it outlives every window object.
  static WindowClass& Instance() {
    static WindowClass* instance = new WindowClass;
    return *instance;
  }

  const wchar_t* Name() const { return kWindowClassName; }

  void Register() {
    if (registered_) return;
    WNDCLASSW window_class{};
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = Win32Window::WndProc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hIcon = LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(kIconResource));
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = kWindowClassName;
    // A failure shows in the window creation that follows.
    RegisterClassW(&window_class);
    registered_ = true;
  }

  void Unregister() {
    UnregisterClassW(kWindowClassName, nullptr);
    registered_ = false;
  }

 private:
  bool registered_ = false;
};

// Scales the window frame with the monitor's DPI where the system offers it.
void EnableFullDpiSupportIfAvailable(HWND window) {
  UniqueModule user32(LoadLibraryA("User32.dll"));
  if (!user32) return;
  using EnableNonClientDpiScaling = BOOL(WINAPI*)(HWND);
  auto enable = reinterpret_cast<EnableNonClientDpiScaling>(
      reinterpret_cast<void*>(GetProcAddress(user32.get(), "EnableNonClientDpiScaling")));
  if (enable) enable(window);
}

}  // namespace

Win32Window::Win32Window() { ++active_window_count; }

Win32Window::~Win32Window() {
  --active_window_count;
  if (window_) {
    // What derives from this is gone already: no message may reach the object again, so the
    // window goes without its WM_DESTROY reaching OnDestroy.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (active_window_count == 0) WindowClass::Instance().Unregister();
}

bool Win32Window::Create(const std::wstring& title, const Point& origin, const Size& size) {
  Destroy();
  WindowClass& window_class = WindowClass::Instance();
  window_class.Register();

  HMONITOR monitor = MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
  double scale_factor = ScaleFactorForDpi(FlutterDesktopGetDpiForMonitor(monitor));
  HWND window =
      CreateWindowExW(0, window_class.Name(), title.c_str(), WS_OVERLAPPEDWINDOW, Scale(origin.x, scale_factor),
                      Scale(origin.y, scale_factor), Scale(size.width, scale_factor), Scale(size.height, scale_factor),
                      nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!window) return false;
  ApplySystemTheme(window);
  return OnCreate();
}

LRESULT CALLBACK Win32Window::WndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  if (message == WM_NCCREATE) {
    auto* create_struct = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create_struct->lpCreateParams));
    EnableFullDpiSupportIfAvailable(window);
    static_cast<Win32Window*>(create_struct->lpCreateParams)->window_ = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  if (auto* that = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
    return that->HandleMessage(window, message, wparam, lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  switch (message) {
    case WM_DESTROY:
      // The one place where a window's end is handled, whoever destroyed it (Destroy, Create,
      // the user, the system).
      window_ = nullptr;
      // The content is a child and goes with the window; never touch its stale handle again.
      content_ = nullptr;
      OnDestroy();
      if (quit_on_close_) PostQuitMessage(0);
      return 0;

    case WM_DPICHANGED: {
      auto* suggested = reinterpret_cast<RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }

    case WM_SIZE: {
      RECT area = ClientArea();
      if (content_) MoveWindow(content_, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
      return 0;
    }

    case WM_ACTIVATE:
      if (content_) SetFocus(content_);
      return 0;

    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplySystemTheme(window);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool Win32Window::OnCreate() { return true; }

void Win32Window::OnDestroy() {}

void Win32Window::Destroy() {
  if (window_) DestroyWindow(window_);  // its WM_DESTROY does the rest
}

void Win32Window::SetContent(HWND content) {
  content_ = content;
  SetParent(content, window_);
  RECT area = ClientArea();
  MoveWindow(content, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
  SetFocus(content_);
}

void Win32Window::SetQuitOnClose(bool quit_on_close) { quit_on_close_ = quit_on_close; }

RECT Win32Window::ClientArea() {
  RECT area{};
  GetClientRect(window_, &area);
  return area;
}

}  // namespace orvalink::host
