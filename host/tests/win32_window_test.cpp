/*
 * Drives real native windows through Win32Window and checks their placement, content layout,
 * focus, quit handling, class lifetime and title bar theme. Most tests create a window, send it
 * messages or call its methods, and read the outcome back from Windows. The theme test instead
 * routes DwmSetWindowAttribute to a recorder and changes the user's registry value for its
 * duration. All window objects share one registered class and the thread's message queue, so what
 * one test leaves behind can reach the next.
 */
#include "win32_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "import_patch.h"
#include "unique_resource.h"

namespace orvalink::host {
namespace {

using testing::CoversParentClientArea;
using testing::CreateContentWindow;
using testing::ImportPatch;
using testing::PumpMessages;
using testing::ScopedEnvironment;

// Spelled out instead of using kWindowClassName, so that a changed name in the header makes a test
// fail.
constexpr wchar_t kClassName[] = L"ORVALINK_WIN32_WINDOW";
constexpr Win32Window::Point kOrigin{10, 10};
constexpr Win32Window::Size kSize{1380, 720};

bool ClassRegistered() {
  WNDCLASSEXW window_class{};
  // GetClassInfoExW needs the structure's size filled in before the call.
  window_class.cbSize = sizeof window_class;
  return GetClassInfoExW(GetModuleHandleW(nullptr), kClassName, &window_class) != 0;
}

// Gives the origin and then the size, not the right and bottom edges: {12, 12, 1737, 912} reads
// "(12, 12) 1725x900".
std::string Describe(const RECT& r) {
  char text[64];
  std::snprintf(text, sizeof text, "(%ld, %ld) %ldx%ld", r.left, r.top, r.right - r.left, r.bottom - r.top);
  return text;
}

RECT WindowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

// Removes whatever WM_QUIT an earlier step left, so each test starts with a clean queue.
std::optional<WPARAM> TakeQuit() {
  std::optional<WPARAM> quit;
  MSG message;
  // Unlike GetMessageW, PeekMessageW returns nonzero for WM_QUIT as well, so the loop runs until
  // the queue is empty. Other messages are dispatched on the way, not dropped.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT)
      quit = message.wParam;
    else
      DispatchMessageW(&message);
  }
  return quit;
}

// Origin and size are scaled separately, and the far edges follow from the results. At 120 DPI the
// factor is 1.25: 10 becomes 12.5 and is cut to 12, 1380 becomes 1725, so the right edge is 12 +
// 1725 = 1737.
TEST(Win32Window, CreateScalesOriginAndOuterSizeForTheMonitorDpiAndStaysHidden) {
  struct Case {
    const wchar_t* dpi;
    RECT expected;
  } cases[] = {
      {L"96", {10, 10, 10 + 1380, 10 + 720}},
      {L"120", {12, 12, 12 + 1725, 12 + 900}},  // 12.5 truncated
      {L"144", {15, 15, 15 + 2070, 15 + 1080}},
  };
  for (const Case& c : cases) {
    // Has to be set before Create, which asks for the monitor's DPI and scales by it once.
    ScopedEnvironment dpi(L"ORVALINK_STANDIN_DPI", c.dpi);
    Win32Window window;
    ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));
    RECT actual = WindowRect(window.GetHandle());
    EXPECT_TRUE(EqualRect(&actual, &c.expected))
        << "at " << std::string(c.dpi, c.dpi + wcslen(c.dpi)) << " DPI the window is at " << Describe(actual)
        << ", expected " << Describe(c.expected);
    EXPECT_FALSE(IsWindowVisible(window.GetHandle())) << "the window showed itself";
    wchar_t class_name[64] = L"";
    GetClassNameW(window.GetHandle(), class_name, 64);
    EXPECT_STREQ(class_name, kClassName);
  }
}

TEST(Win32Window, ContentCoversTheClientAreaAfterEveryResize) {
  Win32Window window;
  ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));
  HWND content = CreateContentWindow();
  window.SetContent(content);
  EXPECT_EQ(GetParent(content), window.GetHandle());
  EXPECT_TRUE(CoversParentClientArea(content)) << "after SetContent";

  // Outer sizes, chosen so that the steps vary: wider but lower, then narrower but higher, then
  // larger both ways.
  const SIZE sizes[] = {{800, 600}, {1600, 500}, {300, 900}, {2000, 1200}};
  for (SIZE size : sizes) {
    // WM_SIZE is handled before SetWindowPos returns, so the content can be checked without
    // pumping messages.
    SetWindowPos(window.GetHandle(), nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_TRUE(CoversParentClientArea(content)) << "after a resize to " << size.cx << "x" << size.cy;
  }
}

TEST(Win32Window, DpiChangeAppliesTheSuggestedRectangleExactly) {
  Win32Window window;
  ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));
  HWND content = CreateContentWindow();
  window.SetContent(content);

  // The size is 1380x720 at 1.5 times, as 144 DPI would give. The window must take this rectangle
  // as it stands, without scaling it again.
  RECT suggested{40, 30, 40 + 2070, 30 + 1080};
  EXPECT_EQ(SendMessageW(window.GetHandle(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested)),
            0);
  RECT actual = WindowRect(window.GetHandle());
  EXPECT_TRUE(EqualRect(&actual, &suggested)) << Describe(actual) << ", suggested " << Describe(suggested);
  EXPECT_TRUE(CoversParentClientArea(content));
}

// SetContent already focuses the content, so the focus must first move to another window.
// Otherwise the last check would pass without WM_ACTIVATE doing anything.
TEST(Win32Window, ActivationPutsKeyboardFocusOnTheContent) {
  Win32Window window;
  ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));
  HWND content = CreateContentWindow();
  window.SetContent(content);
  ShowWindow(window.GetHandle(), SW_SHOW);  // what the window plug-in does for the application
  HWND other =
      CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
  SetActiveWindow(other);
  PumpMessages();
  ASSERT_NE(GetFocus(), content) << "focus should have left the window before it is activated again";

  SetActiveWindow(window.GetHandle());
  PumpMessages();
  EXPECT_EQ(GetActiveWindow(), window.GetHandle());
  EXPECT_EQ(GetFocus(), content) << "the content did not get the keyboard focus on activation";
  DestroyWindow(other);
}

TEST(Win32Window, ClosingPostsQuitWithZeroOnlyWhenQuitOnCloseIsSet) {
  const UINT kLater = WM_APP + 7;
  for (bool quit_on_close : {true, false}) {
    // A WM_QUIT left from before would be taken for one posted by this close.
    TakeQuit();
    Win32Window window;
    ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));
    window.SetQuitOnClose(quit_on_close);
    // Kept apart because the object clears its own handle on WM_DESTROY.
    HWND handle = window.GetHandle();
    // DefWindowProcW answers WM_CLOSE by destroying the window, so WM_DESTROY has been handled by
    // the time this returns.
    SendMessageW(handle, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(handle)) << "closing did not destroy the window";
    EXPECT_EQ(window.GetHandle(), nullptr);

    // PostQuitMessage only marks the queue, and WM_QUIT comes out once no posted messages are
    // left. So this message, though posted after the close, must still be delivered first;
    // GetMessageW would return 0 if WM_QUIT overtook it.
    PostThreadMessageW(GetCurrentThreadId(), kLater, 0, 0);
    MSG message;
    ASSERT_GT(GetMessageW(&message, nullptr, 0, 0), 0) << "the loop ended before a message posted after the close";
    EXPECT_EQ(message.message, kLater);
    std::optional<WPARAM> quit = TakeQuit();
    if (quit_on_close) {
      ASSERT_TRUE(quit.has_value()) << "no WM_QUIT after closing a quit-on-close window";
      EXPECT_EQ(*quit, 0u) << "WM_QUIT carries exit code " << *quit;
    } else {
      EXPECT_FALSE(quit.has_value()) << "WM_QUIT posted although quit-on-close is not set";
    }
  }
}

// The class lives by the count of Win32Window objects, not of native windows. Destroying the first
// native window leaves the count at 2, the first reset makes it 1, and the second makes it 0 and
// unregisters the class. This needs no other Win32Window object alive in the process.
TEST(Win32Window, ClassIsUnregisteredWhenTheLastWindowObjectGoes) {
  auto first = std::make_unique<Win32Window>();
  auto second = std::make_unique<Win32Window>();
  ASSERT_TRUE(first->Create(L"first", kOrigin, kSize));
  ASSERT_TRUE(second->Create(L"second", kOrigin, kSize));
  EXPECT_TRUE(ClassRegistered());

  first->Destroy();
  EXPECT_TRUE(ClassRegistered()) << "unregistered while two window objects exist";
  first.reset();
  EXPECT_TRUE(ClassRegistered()) << "unregistered while a window object still exists";
  HWND handle = second->GetHandle();
  second.reset();
  EXPECT_FALSE(IsWindow(handle)) << "the destructor left the native window behind";
  EXPECT_FALSE(ClassRegistered()) << "the class outlived the last window object";

  // Unregistering also clears the registered flag; without that, Create would skip the
  // registration and fail.
  Win32Window third;
  EXPECT_TRUE(third.Create(L"third", kOrigin, kSize)) << "the class was not registered again";
}

// Create starts with Destroy, so one object holds at most one native window at a time, and a
// destroyed object can be used again.
TEST(Win32Window, CreateAgainReplacesTheWindowAndWorksAfterDestroy) {
  Win32Window window;
  ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));
  HWND first = window.GetHandle();

  ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));
  HWND second = window.GetHandle();
  EXPECT_FALSE(IsWindow(first)) << "a second Create left the first native window behind";
  EXPECT_TRUE(IsWindow(second));

  window.Destroy();
  EXPECT_FALSE(IsWindow(second));
  EXPECT_EQ(window.GetHandle(), nullptr);
  ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize)) << "Create after Destroy failed";
  EXPECT_TRUE(IsWindow(window.GetHandle()));
}

// Counts OnDestroy, as FlutterWindow's releases its engine there.
class CountingWindow : public Win32Window {
 public:
  int destroyed = 0;

 protected:
  void OnDestroy() override { ++destroyed; }
};

// Each way ends in WM_DESTROY, the only place that calls OnDestroy. A second Destroy finds a null
// handle and does nothing. After "Create again" the new window is still open when the count is
// read, so only the replaced one has been counted.
TEST(Win32Window, OnDestroyRunsOnceForEachWayAWindowEnds) {
  struct Case {
    const char* way;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*end)(CountingWindow&);
  };
  const Case cases[] = {
      {"Destroy", [](CountingWindow& window) { window.Destroy(); }},
      {"Destroy twice", [](CountingWindow& window) { window.Destroy(), window.Destroy(); }},
      {"the native window destroyed from outside", [](CountingWindow& window) { DestroyWindow(window.GetHandle()); }},
      {"Create again", [](CountingWindow& window) { ASSERT_TRUE(window.Create(L"again", kOrigin, kSize)); }},
  };
  for (const Case& c : cases) {
    CountingWindow window;
    ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize)) << c.way;
    c.end(window);
    EXPECT_EQ(window.destroyed, 1) << c.way;
  }
}

// DWM in Wine accepts the dark-mode attribute without acting on it: the test watches the call.
struct AttributeCall {
  HWND window;
  DWORD attribute;
  BOOL value;
  DWORD size;
};
std::vector<AttributeCall> attribute_calls;

HRESULT WINAPI RecordWindowAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
  // The value is copied because the pointer is good only during the call. With a size other than a
  // BOOL's it is not read but recorded as -1, which equals neither TRUE nor FALSE and so fails the
  // comparison.
  attribute_calls.push_back({window, attribute, size == sizeof(BOOL) ? *static_cast<const BOOL*>(value) : -1, size});
  return S_OK;
}

// Lets a test change the current user's real theme setting. The constructor saves the value with
// its type, and the destructor writes it back, or removes the value if there was none, even when a
// failed assertion leaves the test early.
class PersonalizeValue {
 public:
  static constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  static constexpr wchar_t kValue[] = L"AppsUseLightTheme";

  PersonalizeValue() {
    // Goes in as the buffer's capacity and comes out as the number of bytes read, which the
    // destructor needs to write the value back.
    DWORD size = sizeof saved_;
    saved_type_ = 0;
    had_value_ =
        RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_ANY, &saved_type_, saved_, &size) == ERROR_SUCCESS;
    saved_size_ = size;
  }
  ~PersonalizeValue() {
    if (had_value_)
      RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, saved_type_, saved_, saved_size_);
    else
      Remove();
  }
  void SetDword(DWORD value) { RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_DWORD, &value, sizeof value); }
  void SetText(const wchar_t* text) {
    // The registry counts bytes and includes the terminating zero: L"0" is (1 + 1) * 2 = 4 bytes.
    RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_SZ, text, static_cast<DWORD>((wcslen(text) + 1) * 2));
  }
  void Remove() {
    UniqueKey key;
    // If the key cannot be opened, nothing is deleted.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS) {
      RegDeleteValueW(key.get(), kValue);
    }
  }

 private:
  BYTE saved_[256];
  DWORD saved_type_;
  DWORD saved_size_;
  bool had_value_;
};

// A value of 0 means dark and any other number tried here means light. A missing value or one
// stored as text must lead to no call at all, so the title bar keeps what it had. A readable value
// gives two calls, one from Create and one from the colour change message.
TEST(Win32Window, TitleBarFollowsTheAppsThemeOnCreateAndOnColorizationChange) {
  ImportPatch patch("dwmapi.dll", "DwmSetWindowAttribute", reinterpret_cast<const void*>(&RecordWindowAttribute));
  ASSERT_TRUE(patch.applied()) << "the host does not import DwmSetWindowAttribute";
  // Declared outside the loop, so the user's value is saved before the first case changes it and
  // restored after the last.
  PersonalizeValue setting;

  struct Case {
    const char* name;
    std::optional<DWORD> dword;
    const wchar_t* text;
    std::optional<BOOL> dark;
  } cases[] = {
      {"AppsUseLightTheme 0", 0u, nullptr, TRUE},
      {"AppsUseLightTheme 1", 1u, nullptr, FALSE},
      {"AppsUseLightTheme 2", 2u, nullptr, FALSE},
      {"AppsUseLightTheme missing", std::nullopt, nullptr, std::nullopt},
      {"AppsUseLightTheme as text", std::nullopt, L"0", std::nullopt},
  };
  for (const Case& c : cases) {
    // The setting must be in place before Create, which already reads it. With neither a number
    // nor a text, the value is removed, so nothing carries over from the case before.
    if (c.dword)
      setting.SetDword(*c.dword);
    else if (c.text)
      setting.SetText(c.text);
    else
      setting.Remove();
    attribute_calls.clear();

    Win32Window window;
    ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));
    SendMessageW(window.GetHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    if (!c.dark) {
      EXPECT_TRUE(attribute_calls.empty()) << c.name << ": the title bar was set although the value is unreadable";
      continue;
    }
    ASSERT_EQ(attribute_calls.size(), 2u) << c.name << ": expected one call on Create and one on the colour change";
    for (const AttributeCall& call : attribute_calls) {
      EXPECT_EQ(call.window, window.GetHandle());
      EXPECT_EQ(call.attribute, 20u) << c.name;
      EXPECT_EQ(call.size, 4u) << c.name;
      EXPECT_EQ(call.value, *c.dark) << c.name << ": " << (*c.dark ? "expected dark" : "expected light");
    }
  }
}

}  // namespace
}  // namespace orvalink::host
