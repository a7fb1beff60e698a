#pragma once

#include <windows.h>

#include <string>

namespace orvalink::host {

// The window class of the host's top-level window; a window of it means an instance runs.
inline constexpr wchar_t kWindowClassName[] = L"ORVALINK_WIN32_WINDOW";

// The host's top-level window: class "ORVALINK_WIN32_WINDOW", created hidden at a size scaled for
// its monitor's DPI, with one content window kept filling its client area. Never shows itself.
class Win32Window {
 public:
  struct Point {
    int x;
    int y;
  };
  struct Size {
    int width;
    int height;
  };

  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Origin and size in logical pixels. Ends any native window this object still has first.
  bool Create(const std::wstring& title, const Point& origin, const Size& size);
  // Destroys the native window, if any; OnDestroy runs on its WM_DESTROY.
  void Destroy();
  void SetContent(HWND content);
  // Whether destroying the window ends the message loop.
  void SetQuitOnClose(bool quit_on_close);
  RECT ClientArea();
  HWND GetHandle() const { return window_; }

  static LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;

 protected:
  virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
  // Called once the native window exists; false makes Create fail.
  virtual bool OnCreate();
  // Called once, on WM_DESTROY, when the native window goes (never from the destructor).
  virtual void OnDestroy();

 private:
  bool quit_on_close_ = false;
  HWND window_ = nullptr;
  HWND content_ = nullptr;
};

}  // namespace orvalink::host
