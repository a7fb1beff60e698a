#include "flutter_window.h"

#include <firebase_core_plugin_c_api.h>
#include <flutter/flutter_engine.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "import_patch.h"
#include "plugin_registrant.h"

namespace orvalink::host {
namespace {

using testing::CoversParentClientArea;
using testing::ImportPatch;
using testing::Journal;
using testing::PumpMessages;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;

constexpr Win32Window::Point kOrigin{10, 10};
constexpr Win32Window::Size kSize{1380, 720};

// These are the registry keys in the order in which RegisterPlugins uses them. A plug-in added
// there needs an entry here and a change to the two expected counts of 16 further down.
const std::vector<std::string> kPluginOrder = {
    "AppLinksPluginCApi",
    "ConnectivityPlusWindowsPlugin",
    "DesktopWebviewWindowPlugin",
    "DynamicColorPluginCApi",
    "FileSelectorWindows",
    "FirebaseCorePluginCApi",
    "FlutterJsPlugin",
    "HotkeyManagerWindowsPluginCApi",
    "PermissionHandlerWindowsPlugin",
    "ProxyPluginCApi",
    "ScreenRetrieverWindowsPluginCApi",
    "TrayManagerPlugin",
    "UrlLauncherWindows",
    "WebviewWindowsPlugin",
    "WindowExtPluginCApi",
    "WindowManagerPlugin",
};

// "plugin: <name> registered with <registrar>" lines, split into name and registrar.
std::vector<std::pair<std::string, std::string>> Registrations(const Journal& journal) {
  std::vector<std::pair<std::string, std::string>> registrations;
  for (const std::string& line : journal.LinesStartingWith("plugin: ")) {
    size_t with = line.find(" registered with ");
    // 8 is the length of "plugin: " and 17 that of " registered with ", so "plugin:
    // TrayManagerPlugin registered with 0x1f0" gives "TrayManagerPlugin" and "0x1f0". This relies
    // on each line with that prefix having the middle part.
    registrations.emplace_back(line.substr(8, with - 8), line.substr(with + 17));
  }
  return registrations;
}

// Reads the view's window handle back from the journal text: the first creation line that names a
// view window decides, and the result is null when there is none.
HWND ViewOf(const Journal& journal) {
  for (const std::string& line : journal.LinesStartingWith("view controller: created ")) {
    size_t at = line.find("view window 0x");
    // 14 is the length of "view window 0x", so the parse begins at the first hexadecimal digit.
    if (at != std::string::npos) return reinterpret_cast<HWND>(std::stoull(line.substr(at + 14), nullptr, 16));
  }
  return nullptr;
}

class FlutterWindowTest : public ::testing::Test {
 protected:
  // Empties the thread's message queue, including a WM_QUIT that an earlier test may have left, so
  // that a test pumps only messages of its own.
  void SetUp() override {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  // GoogleTest builds a new fixture object for every test, so each test has its own Journal.
  Journal journal_;
};

// The host's calls to SetParent, with what the journal held at each.
struct ParentChange {
  HWND child;
  HWND parent;
  // How many plug-ins had registered by the time of the call; 16 means that all were done before
  // the view was attached.
  size_t registrations_before;
};
std::vector<ParentChange> parent_changes;
const Journal* watched_journal = nullptr;
ImportPatch* set_parent_patch = nullptr;

// Notes the state before passing the call on, so the count is the one that held when the host
// asked for the new parent.
HWND WINAPI RecordSetParent(HWND child, HWND parent) {
  parent_changes.push_back({child, parent, Registrations(*watched_journal).size()});
  return set_parent_patch->original<HWND(WINAPI*)(HWND, HWND)>()(child, parent);
}

TEST_F(FlutterWindowTest, CreateRegistersSixteenPluginsInOrderBeforeTheViewBecomesTheContent) {
  ImportPatch patch("user32.dll", "SetParent", reinterpret_cast<const void*>(&RecordSetParent));
  ASSERT_TRUE(patch.applied());
  // The replacement reads these variables, and SetParent is called from inside Create, so they
  // have to be set before the window is created.
  set_parent_patch = &patch;
  watched_journal = &journal_;
  parent_changes.clear();

  FlutterWindow window(flutter::DartProject(L"data"));
  ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));
  HWND view = ViewOf(journal_);
  ASSERT_NE(view, nullptr) << "no view was created";

  auto registrations = Registrations(journal_);
  std::vector<std::string> names;
  for (auto& [name, registrar] : registrations) names.push_back(name);
  EXPECT_EQ(names, kPluginOrder);
  for (auto& [name, registrar] : registrations) {
    // Looks for the engine's own line with the same name and pointer, which fails if an entry
    // point was given the registrar of another plug-in.
    EXPECT_TRUE(journal_.Contains("engine: registrar " + name + " " + registrar))
        << name << " was not called with the registrar the engine gave for its name";
    EXPECT_NE(registrar, "0x0") << name;
  }

  // An assertion that ends the test, because the following lines index the first element. It also
  // shows that the view was attached just once.
  ASSERT_EQ(parent_changes.size(), 1u);
  EXPECT_EQ(parent_changes[0].child, view);
  EXPECT_EQ(parent_changes[0].parent, window.GetHandle());
  EXPECT_EQ(parent_changes[0].registrations_before, 16u)
      << "the view became the content before all plug-ins were registered";

  EXPECT_TRUE(CoversParentClientArea(view));
  EXPECT_EQ(GetFocus(), view) << "the view does not have the keyboard focus";
  EXPECT_FALSE(IsWindowVisible(window.GetHandle())) << "the host showed its window";
}

TEST_F(FlutterWindowTest, EngineStartsFromTheProjectWithViewSizedToTheClientArea) {
  flutter::DartProject project(L"data");
  // An argument with a space and an empty one show that the list reaches the engine item by item,
  // neither split, joined nor dropped.
  project.set_dart_entrypoint_arguments({"a", "b c", ""});
  FlutterWindow window(project);
  ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));

  EXPECT_TRUE(journal_.Contains("engine: assets_path data\\flutter_assets"));
  EXPECT_TRUE(journal_.Contains("engine: icu_data_path data\\icudtl.dat"));
  EXPECT_TRUE(journal_.Contains("engine: aot_library_path data\\app.so"));
  EXPECT_TRUE(journal_.Contains("engine: entrypoint (default)"));
  EXPECT_EQ(journal_.LinesStartingWith("engine: argument "),
            (std::vector<std::string>{"engine: argument a", "engine: argument b c", "engine: argument "}));
  // A client rectangle starts at 0,0, so its right and bottom are the width and height.
  RECT client = window.ClientArea();
  std::string size = std::to_string(client.right) + "x" + std::to_string(client.bottom);
  // The comma ends the size, so a height of 681 cannot match a line that says 6810.
  EXPECT_EQ(journal_.LinesStartingWith("view controller: created " + size + ",").size(), 1u)
      << "the view was not created at the client size " << size;
}

TEST_F(FlutterWindowTest, WindowStaysHiddenUntilTheApplicationShowsItThroughTheWindowPlugin) {
  FlutterWindow window(flutter::DartProject(L"data"));
  ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));
  EXPECT_FALSE(IsWindowVisible(window.GetHandle()));
  EXPECT_TRUE(journal_.Contains("engine: next-frame callback set"));
  EXPECT_TRUE(journal_.Contains("view controller: redraw requested"));

  PumpMessages();
  // One frame is the engine's first and another comes from ForceRedraw, hence at least two.
  EXPECT_GE(journal_.LinesStartingWith("engine: frame ").size(), 2u) << "the redraw brought no second frame";
  EXPECT_EQ(journal_.LinesStartingWith("engine: next-frame callback run").size(), 1u)
      << "the next-frame callback must run once, after the next frame only";
  EXPECT_TRUE(journal_.Contains("application: window_manager show"));
  EXPECT_TRUE(IsWindowVisible(window.GetHandle()));
}

// Messages that reach DefWindowProcW from the host's window procedure.
std::vector<UINT> default_messages;
// Limits the record to the host window, because the view and other windows in the process may use
// the same default procedure.
HWND default_watched = nullptr;
ImportPatch* default_patch = nullptr;

LRESULT WINAPI RecordDefWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (window == default_watched) default_messages.push_back(message);
  return default_patch->original<WNDPROC>()(window, message, wparam, lparam);
}

// Tells whether the watched window's message got as far as the default procedure since the list
// was last cleared.
bool ReachedDefault(UINT message) {
  for (UINT seen : default_messages)
    if (seen == message) return true;
  return false;
}

// Each case sends one message that the engine side answers, then checks three things: the sender
// gets that answer, the default procedure never sees the message, and its usual effect has not
// taken place.
TEST_F(FlutterWindowTest, MessageHandledByTheEngineReturnsItsResultAndGoesNoFurther) {
  struct Case {
    const char* name;
    UINT message;
    // Setting for the stand-in engine: handle the message itself with result 4242.
    bool engine_handles;
    LRESULT expected;
    // Sends the message under test and returns its result.
    std::function<LRESULT(HWND window, HWND view)> send;
    // Checks that what the base class or default procedure would have done did not happen.
    std::function<void(HWND window, HWND view)> unchanged;
  } cases[] = {
      {"WM_SETTEXT", WM_SETTEXT, true, 4242,
       [](HWND window, HWND) { return SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"changed")); },
       [](HWND window, HWND) {
         wchar_t title[32] = L"";
         GetWindowTextW(window, title, 32);
         EXPECT_STREQ(title, L"Orvalink") << "the default procedure changed the title";
       }},
      {"WM_SIZE", WM_SIZE, true, 4242,
       [](HWND window, HWND) {
         SetWindowPos(window, nullptr, 0, 0, 900, 500, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
         // SetWindowPos does not hand back the result of the WM_SIZE it causes, so the message is
         // sent once more directly to read it.
         return SendMessageW(window, WM_SIZE, SIZE_RESTORED, MAKELPARAM(900, 500));
       },
       [](HWND, HWND view) { EXPECT_FALSE(CoversParentClientArea(view)) << "the base handler resized the content"; }},
      {"WM_CLOSE", WM_CLOSE, true, 4242, [](HWND window, HWND) { return SendMessageW(window, WM_CLOSE, 0, 0); },
       [](HWND window, HWND) { EXPECT_TRUE(IsWindow(window)) << "the default procedure destroyed the window"; }},
      {"link message taken by the app_links plug-in", WM_COPYDATA, false, TRUE,
       [](HWND window, HWND) {
         static char link[] = "orvalink://open";
         // 1026 is the value of kLinkMessageData. The size counts the ending zero: 15 characters
         // and one zero byte make the 16 bytes that the journal line checked at the end names.
         COPYDATASTRUCT data{1026, sizeof link, link};
         return SendMessageW(window, WM_COPYDATA, reinterpret_cast<WPARAM>(window), reinterpret_cast<LPARAM>(&data));
       },
       [](HWND, HWND) {}},
  };
  for (const Case& c : cases) {
    FlutterWindow window(flutter::DartProject(L"data"));
    ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));
    HWND view = ViewOf(journal_);

    // Applied only after Create, so the messages of the window's creation are not recorded.
    ImportPatch patch("user32.dll", "DefWindowProcW", reinterpret_cast<const void*>(&RecordDefWindowProc));
    ASSERT_TRUE(patch.applied());
    default_patch = &patch;
    default_watched = window.GetHandle();
    default_messages.clear();
    std::optional<ScopedEnvironment> handles;
    // The setting is a message number and a result, for example "16=4242" for WM_CLOSE. It is made
    // after Create, because WM_SETTEXT or WM_SIZE answered by the engine during creation would
    // disturb the setup.
    if (c.engine_handles) handles.emplace(L"ORVALINK_STANDIN_HOOK_HANDLES", std::to_wstring(c.message) + L"=4242");

    EXPECT_EQ(c.send(window.GetHandle(), view), c.expected) << c.name << ": not the hook's result";
    EXPECT_FALSE(ReachedDefault(c.message)) << c.name << " reached the default window procedure";
    c.unchanged(window.GetHandle(), view);
  }
  EXPECT_TRUE(journal_.Contains("app_links: link orvalink://open, 16 bytes"));
}

// The engine gives no result for this message, so it travels the whole way: HandleMessage has the
// fonts reloaded and then still calls the base class.
TEST_F(FlutterWindowTest, FontChangeReloadsSystemFontsAndStillReachesTheDefaultProcedure) {
  FlutterWindow window(flutter::DartProject(L"data"));
  ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));
  ImportPatch patch("user32.dll", "DefWindowProcW", reinterpret_cast<const void*>(&RecordDefWindowProc));
  default_patch = &patch;
  default_watched = window.GetHandle();
  default_messages.clear();

  SendMessageW(window.GetHandle(), WM_FONTCHANGE, 0, 0);
  EXPECT_EQ(journal_.LinesStartingWith("engine: system fonts reloaded").size(), 1u);
  EXPECT_TRUE(ReachedDefault(WM_FONTCHANGE)) << "WM_FONTCHANGE did not reach the default window procedure";
}

// What had happened when the host posted WM_QUIT.
struct QuitObservation {
  // The starting values are the failing ones, so a field that was never filled in cannot pass a
  // check.
  bool posted = false;
  int exit_code = -1;
  bool engine_destroyed = false;
  bool view_exists = true;
};
QuitObservation quit_observation;
HWND quit_view = nullptr;
ImportPatch* quit_patch = nullptr;

void WINAPI RecordPostQuitMessage(int exit_code) {
  // The state is taken inside the call because order is the point: once the close has finished,
  // engine and view are gone whichever went first.
  quit_observation = {true, exit_code, watched_journal->Contains("engine: destroyed"), IsWindow(quit_view) != 0};
  quit_patch->original<void(WINAPI*)(int)>()(exit_code);
}

TEST_F(FlutterWindowTest, ClosingEndsTheEngineBeforeQuitIsPosted) {
  FlutterWindow window(flutter::DartProject(L"data"));
  ASSERT_TRUE(window.Create(L"Orvalink", kOrigin, kSize));
  window.SetQuitOnClose(true);
  ImportPatch patch("user32.dll", "PostQuitMessage", reinterpret_cast<const void*>(&RecordPostQuitMessage));
  ASSERT_TRUE(patch.applied());
  quit_patch = &patch;
  watched_journal = &journal_;
  // The handle has to be read while the view exists, so that the replacement can later ask whether
  // it is still a window.
  quit_view = ViewOf(journal_);
  quit_observation = {};

  // SendMessageW returns only after the close has been handled, including the destruction of the
  // window, so the observation is complete on the next line.
  SendMessageW(window.GetHandle(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(quit_observation.posted) << "closing did not post WM_QUIT";
  EXPECT_EQ(quit_observation.exit_code, 0);
  EXPECT_TRUE(quit_observation.engine_destroyed) << "WM_QUIT was posted while the engine still ran";
  EXPECT_FALSE(quit_observation.view_exists) << "WM_QUIT was posted while the view still existed";
  EXPECT_EQ(journal_.LinesStartingWith("engine: destroyed").size(), 1u);
  MSG message;
  // Takes the WM_QUIT just posted out of the queue, where it would otherwise reach whatever pumps
  // messages next on this thread.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// Each folder lacks something the engine needs, so the controller comes up without a usable engine
// or view and OnCreate returns false, which makes Create fail.
TEST_F(FlutterWindowTest, DataFolderWithoutTheApplicationMakesCreateFail) {
  struct Case {
    const char* name;
    std::vector<std::wstring> files;
    std::vector<std::wstring> folders;
  } cases[] = {
      {"empty folder", {}, {}},
      {"no app.so", {L"icudtl.dat"}, {L"flutter_assets"}},
      {"no flutter_assets", {L"icudtl.dat", L"app.so"}, {}},
  };
  for (const Case& c : cases) {
    // Each case has a Journal of its own for the checks below that no plug-in registered and no
    // fonts were reloaded.
    Journal journal;
    TemporaryFolder data;
    for (const std::wstring& file : c.files) data.AddFile(file);
    for (const std::wstring& folder : c.folders) data.AddFolder(folder);

    FlutterWindow window{flutter::DartProject(data.path())};
    ::testing::internal::CaptureStderr();
    bool created = window.Create(L"Orvalink", kOrigin, kSize);
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(created) << c.name << ": Create succeeded without the application";
    EXPECT_NE(errors.find("Failed to create view controller.\n"), std::string::npos) << c.name << ": " << errors;
    // OnCreate returns before RegisterPlugins, so not one registration line may appear.
    EXPECT_TRUE(journal.LinesStartingWith("plugin: ").empty()) << c.name << ": plug-ins registered without an engine";
    EXPECT_FALSE(IsWindowVisible(window.GetHandle()));
    // Without a controller's engine, messages still take the base road.
    SendMessageW(window.GetHandle(), WM_FONTCHANGE, 0, 0);
    EXPECT_TRUE(journal.LinesStartingWith("engine: system fonts reloaded").empty());
  }
}

// Calls RegisterPlugins directly on an engine that was never run. Such an engine gives a null
// registrar and prints a message for each request, yet the entry points must be called all the
// same and in the usual order.
TEST_F(FlutterWindowTest, RegistryWithoutRunningEngineStillCallsEveryEntryPoint) {
  flutter::FlutterEngine engine(flutter::DartProject(L"data"));
  ::testing::internal::CaptureStderr();
  RegisterPlugins(&engine);
  std::string errors = ::testing::internal::GetCapturedStderr();

  auto registrations = Registrations(journal_);
  std::vector<std::string> names;
  for (auto& [name, registrar] : registrations) {
    names.push_back(name);
    EXPECT_EQ(registrar, "0x0") << name << " got a registrar from an engine that isn't running";
  }
  EXPECT_EQ(names, kPluginOrder);
  const std::string message = "Cannot get plugin registrar on an engine that isn't running; call Run first.\n";
  size_t count = 0;
  // Counts the occurrences by searching again from one character past the last hit; 16 means one
  // message for each plug-in.
  for (size_t at = errors.find(message); at != std::string::npos; at = errors.find(message, at + 1)) ++count;
  EXPECT_EQ(count, 16u) << errors;
}

TEST(FirebaseCorePlugin, EntryPointIsExportedByTheHostProgramItself) {
  // A null module name stands for the program that started the process, so the lookup covers its
  // exports and not those of a DLL.
  FARPROC exported = GetProcAddress(GetModuleHandleW(nullptr), "FirebaseCorePluginCApiRegisterWithRegistrar");
  ASSERT_NE(exported, nullptr) << "the program does not export FirebaseCorePluginCApiRegisterWithRegistrar";
  // Equal addresses show that the exported function is the very one the host links against and
  // calls, not a second copy.
  EXPECT_EQ(reinterpret_cast<void*>(exported), reinterpret_cast<void*>(&FirebaseCorePluginCApiRegisterWithRegistrar));
}

}  // namespace
}  // namespace orvalink::host
