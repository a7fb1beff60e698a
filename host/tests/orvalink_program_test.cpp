// Orvalink.exe as a program: real launches, a running instance and second launches that hand over
// to it, each its own process. What the processes did is read from the stand-in journal.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "unique_resource.h"

namespace orvalink::host {
namespace {

using testing::Journal;
using testing::TemporaryFolder;

// Bound for a single wait. DebugUntilShownThenClose allows twice as long, as its one loop covers
// both the start and the exit.
constexpr DWORD kTimeoutMs = 30000;
// The Windows loader ends a process with this code when a DLL it imports cannot be found.
constexpr DWORD kStatusDllNotFound = 0xC0000135;

// The folder of the running test program, without a trailing separator: C:\out\tests.exe gives
// C:\out. The programs under test must therefore lie beside it.
std::wstring BinFolder() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/"));
}

std::wstring Program(const wchar_t* name = L"Orvalink.exe") { return BinFolder() + L"\\" + name; }

// Owns one launched process. If a failed assertion leaves a test early, the destructor still ends
// the process, so that no window stays behind for the next test's SetUp to trip over.
class Process {
 public:
  // arguments: the command line after the program path, as the shell would write it.
  // show_command: what a shortcut asks for, as STARTUPINFO carries it; none when negative.
  Process(const std::wstring& program, const std::wstring& arguments, DWORD flags = 0, int show_command = -1) {
    // The quotes keep a program path with spaces in one piece as the child's first argument. The
    // string is not const because CreateProcessW may write to the command line it is given.
    std::wstring command_line = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Zero is a real value here (SW_HIDE), which is why a negative number stands for none. Windows
    // ignores wShowWindow unless the flag is set.
    if (show_command >= 0) {
      startup.dwFlags = STARTF_USESHOWWINDOW;
      startup.wShowWindow = static_cast<WORD>(show_command);
    }
    PROCESS_INFORMATION info{};
    // The null environment gives the child a copy of this process's variables as they are now, so
    // the Journal it should write to must be constructed before the launch.
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                       &info)) {
      process_.reset(info.hProcess);
      UniqueHandle thread(info.hThread);  // not needed: released at once
      id_ = info.dwProcessId;
    }
  }
  ~Process() {
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) TerminateProcess(process_.get(), 99);
  }
  bool started() const { return static_cast<bool>(process_); }
  DWORD id() const { return id_; }
  HANDLE handle() const { return process_.get(); }
  // The exit code, or STILL_ACTIVE when it did not end in time.
  DWORD Wait(DWORD timeout_ms = kTimeoutMs) const {
    DWORD code = STILL_ACTIVE;
    // On a time-out the code stays STILL_ACTIVE (259), which no test here expects, so a hang shows
    // up as a failed comparison.
    if (WaitForSingleObject(process_.get(), timeout_ms) == WAIT_OBJECT_0) GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  UniqueHandle process_;
  DWORD id_ = 0;
};

// Waits until pred holds, for at most the time-out; runs poll between checks.
bool WaitFor(
    const std::function<bool()>& pred, const std::function<void()>& poll = [] { Sleep(50); }) {
  // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it
  // gives 0x20, which is 32 ms.
  for (DWORD start = GetTickCount(); GetTickCount() - start < kTimeoutMs;) {
    if (pred()) return true;
    poll();
  }
  // One last check, for a condition that came true during the final poll.
  return pred();
}

// The instance's window, once the application has shown it through the window plug-in.
HWND WaitUntilShown(const Journal& journal) {
  HWND window = nullptr;
  WaitFor([&] {
    // FindWindowW also finds hidden windows, so the journal line has to come first as the sign
    // that the window was shown. The journal must be the one that was in force when the process
    // started. On a time-out the result is null.
    if (journal.LinesStartingWith("window_manager: window ").empty()) return false;
    window = FindWindowW(L"ORVALINK_WIN32_WINDOW", nullptr);
    return window != nullptr;
  });
  return window;
}

// Ends an instance the way a user would, and gives its exit code.
DWORD Close(HWND window, const Process& process) {
  // Posted rather than sent, so that a hanging instance cannot block the test here; the wait that
  // follows has its own time-out.
  PostMessageW(window, WM_CLOSE, 0, 0);
  return process.Wait();
}

size_t Count(const Journal& journal, const std::string& prefix) { return journal.LinesStartingWith(prefix).size(); }

std::string PointerText(const void* pointer) {
  char text[32];
  // The result is compared with journal lines as text, so the format matters: lower-case
  // hexadecimal without padding, such as 0x1a2b.
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  return text;
}

class OrvalinkProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests find the window by its class alone, so an instance left running would be mistaken
    // for the one under test. A failure here keeps the test body from running.
    ASSERT_EQ(FindWindowW(L"ORVALINK_WIN32_WINDOW", nullptr), nullptr) << "an instance is already running";
  }
  // In force for the whole test, except while a test has a later Journal of its own: processes
  // started then write to that one instead.
  Journal journal_;
};

// The argument with the lone surrogate has no valid UTF-8 form. The whole argument, its x
// included, is expected as an empty one, so that the arguments after it keep their positions.
TEST_F(OrvalinkProgramTest, FirstLaunchPassesItsArgumentsToTheApplicationAndClosingEndsItWithZero) {
  struct Case {
    const char* name;
    std::wstring arguments;
    std::vector<std::string> expected;
  } cases[] = {
      {"word, quoted text with a space, empty quoted",
       L"a \"b c\" \"\"",
       {"engine: argument a", "engine: argument b c", "engine: argument "}},
      {"unpaired surrogate",
       L"one \xD800x three",
       {"engine: argument one", "engine: argument ", "engine: argument three"}},
      {"no arguments", L"", {}},
  };
  for (const Case& c : cases) {
    // A journal for each case, so that the argument lines of one launch are not counted for the
    // next.
    Journal journal;
    Process instance(Program(), c.arguments);
    ASSERT_TRUE(instance.started()) << c.name;
    HWND window = WaitUntilShown(journal);
    ASSERT_NE(window, nullptr) << c.name << ": the window was never shown";
    EXPECT_EQ(journal.LinesStartingWith("engine: argument "), c.expected) << c.name;

    wchar_t title[32] = L"";
    GetWindowTextW(window, title, 32);
    EXPECT_STREQ(title, L"Orvalink");
    RECT frame{};
    GetWindowRect(window, &frame);
    // Compares position and size in one go: a frame from 10 to 1390 across gives left 10 and width
    // 1380.
    EXPECT_EQ((std::vector<LONG>{frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top}),
              (std::vector<LONG>{10, 10, 1380, 720}))
        << c.name << ": not at (10, 10) with 1380 x 720 at 96 DPI";

    EXPECT_EQ(Close(window, instance), 0u) << c.name << ": closing the window did not end the process with 0";
    // Close has waited for the process to end, so nothing more can be added to the journal when
    // this counts.
    EXPECT_EQ(journal.LinesStartingWith("engine: destroyed").size(), 1u) << c.name;
  }
}

TEST_F(OrvalinkProgramTest, HostNeverShowsItsWindowItselfWhateverTheShortcutAsks) {
  for (int shortcut : {SW_SHOWMINIMIZED, SW_SHOWMAXIMIZED, SW_SHOWNORMAL}) {
    Journal journal;
    Process probe(Program(L"orvalink_entry_probe.exe"), L"", 0, shortcut);
    ASSERT_TRUE(probe.started());
    HWND window = WaitUntilShown(journal);
    ASSERT_NE(window, nullptr) << "shortcut " << shortcut;
    // The wait above matters to this count: it shows that the launch got as far as a shown window,
    // so zero calls does not just mean that nothing ran.
    EXPECT_EQ(Count(journal, "probe: ShowWindow"), 0u) << "shortcut " << shortcut << ": the host showed its window";
    EXPECT_EQ(Close(window, probe), 0u) << "shortcut " << shortcut;
  }
}

TEST_F(OrvalinkProgramTest, MessageLoopGoesOnPastAFailedGetMessageWithoutDispatchingIt) {
  Process probe(Program(L"orvalink_entry_probe.exe"), L"");
  ASSERT_TRUE(probe.started());
  HWND window = WaitUntilShown(journal_);
  ASSERT_NE(window, nullptr) << "the loop ended or acted on the message record of a failed GetMessageW";
  // Shows that the failure really took place; otherwise the test would also pass with no failure
  // at all. The exit code then shows that the loop still handled WM_CLOSE afterwards.
  EXPECT_EQ(Count(journal_, "probe: GetMessageW failed once"), 1u);
  EXPECT_EQ(Close(window, probe), 0u);
}

// A copy of the program and its libraries in a folder of its own, without some of them.
class ProgramCopy {
 public:
  ProgramCopy(const std::vector<std::wstring>& left_out, bool with_application) {
    const wchar_t* files[] = {L"Orvalink.exe",
                              L"flutter_windows.dll",
                              L"app_links_plugin.dll",
                              L"connectivity_plus_plugin.dll",
                              L"desktop_webview_window_plugin.dll",
                              L"dynamic_color_plugin.dll",
                              L"file_selector_windows_plugin.dll",
                              L"flutter_js_plugin.dll",
                              L"hotkey_manager_windows_plugin.dll",
                              L"permission_handler_windows_plugin.dll",
                              L"proxy_plugin.dll",
                              L"screen_retriever_windows_plugin.dll",
                              L"tray_manager_plugin.dll",
                              L"url_launcher_windows_plugin.dll",
                              L"webview_windows_plugin.dll",
                              L"window_ext_plugin.dll",
                              L"window_manager_plugin.dll"};
    for (const wchar_t* file : files) {
      bool skip = false;
      for (const std::wstring& name : left_out) skip = skip || name == file;
      // CopyFileW stands to the left of && so that each file is still tried after one has failed,
      // while copied_ stays false from the first failure on.
      if (!skip) copied_ = CopyFileW(Program(file).c_str(), (folder_.path() + L"\\" + file).c_str(), FALSE) && copied_;
    }
    if (with_application) {
      // Each call creates one level only, so data has to exist before the folder inside it.
      folder_.AddFolder(L"data");
      folder_.AddFolder(L"data\\flutter_assets");
      folder_.AddFile(L"data\\app.so");
      folder_.AddFile(L"data\\icudtl.dat");
    }
  }
  bool copied() const { return copied_; }
  std::wstring program() const { return folder_.path() + L"\\Orvalink.exe"; }

 private:
  TemporaryFolder folder_;
  bool copied_ = true;
};

TEST_F(OrvalinkProgramTest, EngineThatCannotStartEndsTheProcessWithOneAndNoWindowIsEverShown) {
  // Declared before the process, so it is destroyed after it: Windows does not delete the image of
  // a running program, and the folder could not be removed.
  ProgramCopy copy({}, false);
  ASSERT_TRUE(copy.copied());
  Process instance(copy.program(), L"");
  ASSERT_TRUE(instance.started());
  EXPECT_EQ(instance.Wait(), 1u);
  EXPECT_EQ(Count(journal_, "engine: cannot run"), 1u) << "the engine did not fail as the test meant";
  EXPECT_EQ(Count(journal_, "window_manager: "), 0u) << "a window was shown";
  EXPECT_EQ(Count(journal_, "plugin: "), 0u) << "plug-ins were registered without an engine";
}

TEST_F(OrvalinkProgramTest, MissingEngineOrPluginLibraryKeepsTheProcessFromStarting) {
  for (const wchar_t* missing : {L"flutter_windows.dll", L"app_links_plugin.dll", L"tray_manager_plugin.dll"}) {
    ProgramCopy copy({missing}, true);
    ASSERT_TRUE(copy.copied());
    Process instance(copy.program(), L"");
    // Holds even with a library missing: CreateProcessW succeeds, and the loader resolves the
    // imports later, inside the new process. The failure is therefore visible only in the exit
    // code.
    ASSERT_TRUE(instance.started());
    EXPECT_EQ(instance.Wait(), kStatusDllNotFound) << "without " << std::string(missing, missing + wcslen(missing));
    EXPECT_TRUE(journal_.Lines().empty()) << "code ran without " << std::string(missing, missing + wcslen(missing));
  }
}

// A running instance, shown, for the hand-off tests; closed at the end.
class HandOffTest : public OrvalinkProgramTest {
 protected:
  void SetUp() override {
    // The check for a running instance must come before the launch, or it would find the window of
    // the instance started here. That instance inherits journal_ and keeps writing to it, whatever
    // journals a test creates later.
    OrvalinkProgramTest::SetUp();
    instance_ = std::make_unique<Process>(Program(), L"");
    ASSERT_TRUE(instance_->started());
    window_ = WaitUntilShown(journal_);
    ASSERT_NE(window_, nullptr) << "the running instance never showed its window";
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed. Without a window there is nothing to close, and the
    // Process destructor ends the instance.
    if (window_) {
      EXPECT_EQ(Close(window_, *instance_), 0u);
    }
  }

  // A second launch, to its end; gives its exit code.
  DWORD SecondLaunch(const std::wstring& arguments, const wchar_t* program = L"Orvalink.exe") {
    Process launch(Program(program), arguments);
    // Not an ASSERT, which can only be used in a function that returns void.
    EXPECT_TRUE(launch.started());
    return launch.Wait();
  }

  std::unique_ptr<Process> instance_;
  HWND window_ = nullptr;
};

// A visible window of this test that covers the instance's, in front of it.
class CoveringWindow {
 public:
  CoveringWindow() {
    // 1600 x 900 from (0, 0) covers the instance's first placement, which reaches to (1390, 730).
    window_ = CreateWindowExW(0, L"STATIC", L"covering", WS_POPUP | WS_VISIBLE, 0, 0, 1600, 900, nullptr, nullptr,
                              nullptr, nullptr);
    // Takes the top and the foreground away from the instance; otherwise the checks after the
    // second launch could hold without it having done anything.
    SetWindowPos(window_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(window_);
  }
  ~CoveringWindow() { DestroyWindow(window_); }
  HWND get() const { return window_; }

 private:
  HWND window_;
};

bool IsAbove(HWND upper, HWND lower) {
  // GW_HWNDNEXT goes down the Z order, so lower is met only if it lies beneath upper. A window is
  // not above itself.
  for (HWND next = GetWindow(upper, GW_HWNDNEXT); next; next = GetWindow(next, GW_HWNDNEXT))
    if (next == lower) return true;
  return false;
}

// The second launch is Orvalink's entry point with its window calls recorded: under Wine on a
// screen without a window manager, X11 later drops a maximised state by itself, so the command
// the hand-off gave is what shows that a maximised window stays maximised.
TEST_F(HandOffTest, LaunchWhileAnInstanceRunsRestoresItsWindowAsPlacedBringsItToTheTopAndExitsWithZero) {
  // prepare is the state the running window is put in, show_command the one command the second
  // launch should then give: a minimised window gets SW_RESTORE, a maximised one SW_SHOWMAXIMIZED,
  // and the other two SW_SHOW.
  struct Case {
    const char* name;
    int prepare;
    int show_command;
  } cases[] = {
      {"shown normally", SW_SHOWNORMAL, SW_SHOW},
      {"minimised is restored", SW_MINIMIZE, SW_RESTORE},
      {"maximised stays maximised", SW_MAXIMIZE, SW_SHOWMAXIMIZED},
      {"hidden is shown", SW_HIDE, SW_SHOW},
  };
  const std::string window = PointerText(window_);
  for (const Case& c : cases) {
    // Back to normal first, so that a case does not start from the state of the one before, such
    // as hidden on top of maximised.
    ShowWindow(window_, SW_SHOWNORMAL);
    ShowWindow(window_, c.prepare);
    // Only minimising is waited for; in the other cases the condition holds at once.
    ASSERT_TRUE(WaitFor([&] { return c.prepare != SW_MINIMIZE || IsIconic(window_); })) << c.name;
    CoveringWindow covering;
    Journal launch_journal;

    EXPECT_EQ(SecondLaunch(L"", L"orvalink_entry_probe.exe"), 0u) << c.name;

    std::vector<std::string> calls;
    // Both kinds of line are gathered in one pass to keep the order in which they were written.
    // Two calls of LinesStartingWith would lose it, and the order of the hand-off is part of what
    // is tested.
    for (const std::string& line : launch_journal.Lines())
      if (line.rfind("app_links: SendAppLink", 0) == 0 || line.rfind("probe: ", 0) == 0) calls.push_back(line);
    // The window goes after 0x0, which is HWND_TOP. Flags 0x43 are SWP_NOSIZE (0x1), SWP_NOMOVE
    // (0x2) and SWP_SHOWWINDOW (0x40), so the window is raised and shown but stays where it is.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "app_links: SendAppLink to " + window + " of class ORVALINK_WIN32_WINDOW",
                         "probe: ShowWindow " + window + " " + std::to_string(c.show_command),
                         "probe: SetWindowPos " + window + " after 0x0 flags 0x43",
                         "probe: SetForegroundWindow " + window,
                     }))
        << c.name;
    EXPECT_TRUE(IsWindowVisible(window_)) << c.name;
    EXPECT_FALSE(IsIconic(window_)) << c.name;
    EXPECT_TRUE(IsAbove(window_, covering.get())) << c.name << ": the running window was not brought to the top";
    EXPECT_EQ(GetForegroundWindow(), window_) << c.name << ": the running window is not in the foreground";
  }
  // journal_ belongs to the running instance and has gathered lines over all the cases, so these
  // two counts speak for every launch above.
  EXPECT_EQ(Count(journal_, "app_links: link "), 0u) << "a launch without arguments sent a link message";
  EXPECT_EQ(Count(journal_, "engine: created"), 1u) << "a second launch started an engine";
}

TEST_F(HandOffTest, OnlyTheFirstQualifyingOfSeveralArgumentsGoesAsTheLinkMessage) {
  struct Case {
    const char* name;
    std::wstring arguments;
    std::vector<std::string> links;
  } cases[] = {
      {"one argument, even a link", L"orvalink://only", {}},
      {"several, first link taken",
       L"--flag orvalink://open?id=1 https://second",
       {"app_links: link orvalink://open?id=1, 21 bytes"}},
      {"several, none qualifying", L"one two", {}},
  };
  for (const Case& c : cases) {
    // The running instance takes the link message and writes to its own journal; the second
    // launch calls SendAppLink and writes to this one.
    Journal launch_journal;
    // The instance's journal grows from case to case, so only the lines after this count belong to
    // the current one. The third case starts at 1, past the link of the second, and must find
    // nothing more.
    size_t links_before = Count(journal_, "app_links: link ");
    EXPECT_EQ(SecondLaunch(c.arguments), 0u) << c.name;
    std::vector<std::string> links = journal_.LinesStartingWith("app_links: link ");
    EXPECT_EQ(std::vector<std::string>(links.begin() + links_before, links.end()), c.links) << c.name;
    // Expected in every case: without it, an empty list of links could also mean that no hand-off
    // happened.
    EXPECT_EQ(Count(launch_journal, "app_links: SendAppLink to "), 1u) << c.name;
  }
}

TEST_F(HandOffTest, SecondLaunchOpensNoConsoleInitialisesNoComAndStartsNoEngine) {
  // Separates the second launch from the running instance, whose own engine lines are in journal_
  // and would spoil the zero counts.
  Journal journal;
  EXPECT_EQ(SecondLaunch(L"x orvalink://open", L"orvalink_entry_probe.exe"), 0u);
  EXPECT_EQ(Count(journal, "app_links: SendAppLink to "), 1u) << "the probe did not hand over";
  for (const char* prefix : {"probe: AttachConsole", "probe: AllocConsole", "probe: CoInitializeEx"})
    EXPECT_EQ(Count(journal, prefix), 0u) << "the second launch went on after the hand-off: " << prefix;
  EXPECT_EQ(Count(journal, "engine: "), 0u) << "the second launch started an engine";
}

// Debugs the process this thread started until the application has shown the window, then
// closes it; gives the exit code.
DWORD DebugUntilShownThenClose(const Journal& journal) {
  // WaitUntilShown cannot be used for a debugged process: it stands still at each debug event
  // until this thread continues it. So this loop handles the events and looks for the window in
  // between.
  DWORD exit_code = STILL_ACTIVE;
  bool closing = false;
  for (DWORD start = GetTickCount(); GetTickCount() - start < 2 * kTimeoutMs;) {
    DEBUG_EVENT event{};
    // The short time-out leaves room to poll the journal whenever no event is pending. Once
    // WM_CLOSE is posted, closing keeps it from being posted again.
    if (!WaitForDebugEvent(&event, 50)) {
      if (!closing && !journal.LinesStartingWith("window_manager: window ").empty()) {
        closing = PostMessageW(FindWindowW(L"ORVALINK_WIN32_WINDOW", nullptr), WM_CLOSE, 0, 0);
      }
      continue;
    }
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      // The debugger owns the image files the events hand over.
      case CREATE_PROCESS_DEBUG_EVENT:
        UniqueHandle{event.u.CreateProcessInfo.hFile}.reset();
        break;
      case LOAD_DLL_DEBUG_EVENT:
        UniqueHandle{event.u.LoadDll.hFile}.reset();
        break;
      case EXCEPTION_DEBUG_EVENT:
        // A debugged process reports a breakpoint as it starts, which is simply continued. Other
        // exceptions go back to the process's own handlers, so that a crash still ends it as it
        // would without a debugger.
        if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) status = DBG_EXCEPTION_NOT_HANDLED;
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        exit_code = event.u.ExitProcess.dwExitCode;
        break;
    }
    // Needed for the exit event too: the process can finish ending only once it is continued, so
    // the exit code is returned after this call and not from the switch.
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    if (exit_code != STILL_ACTIVE) return exit_code;
  }
  return exit_code;
}

TEST_F(OrvalinkProgramTest, ConsoleIsTheParentsWhenThereIsOneAndOwnOnlyForADebuggedRunWithout) {
  struct Case {
    const char* name;
    bool parent_console;
    bool debugged;
    std::vector<std::string> expected;
  } cases[] = {
      {"from a console", true, false, {"probe: AttachConsole -1 attached"}},
      {"from a console, debugged", true, true, {"probe: AttachConsole -1 attached, debugger present"}},
      {"no console, no debugger", false, false, {"probe: AttachConsole -1 failed"}},
      {"no console, debugged",
       false,
       true,
       {"probe: AttachConsole -1 failed, debugger present", "probe: AllocConsole allocated"}},
  };
  for (const Case& c : cases) {
    // A process has at most one console, and AllocConsole fails if there is one already. Dropping
    // it first makes the cases without a parent console real and lets the others allocate a new
    // one.
    FreeConsole();
    if (c.parent_console) {
      ASSERT_TRUE(AllocConsole()) << c.name;
    }
    Journal journal;
    // DETACHED_PROCESS keeps the child from getting the parent's console by inheritance, so it has
    // to attach by itself, which is the call recorded here.
    Process probe(Program(L"orvalink_entry_probe.exe"), L"",
                  c.debugged ? DEBUG_ONLY_THIS_PROCESS | DETACHED_PROCESS : DETACHED_PROCESS);
    ASSERT_TRUE(probe.started()) << c.name;
    DWORD exit_code = STILL_ACTIVE;
    if (c.debugged) {
      exit_code = DebugUntilShownThenClose(journal);
    } else {
      HWND window = WaitUntilShown(journal);
      ASSERT_NE(window, nullptr) << c.name;
      exit_code = Close(window, probe);
    }
    EXPECT_EQ(exit_code, 0u) << c.name;

    std::vector<std::string> console = journal.LinesStartingWith("probe: AttachConsole ");
    // Appended after the attach lines, so expected lists the attach first whatever order the
    // journal has.
    for (const std::string& line : journal.LinesStartingWith("probe: AllocConsole ")) console.push_back(line);
    EXPECT_EQ(console, c.expected) << c.name;
    // Only the case with a console of its own expects two lines, so the size tells whether the
    // output streams should have been resynced.
    EXPECT_EQ(Count(journal, "engine: output streams resynced"), c.expected.size() == 2 ? 1u : 0u) << c.name;
    // The short prefix matches both COM calls and not the console ones, so one comparison checks
    // that each happened once and in this order.
    EXPECT_EQ(journal.LinesStartingWith("probe: Co"),
              (std::vector<std::string>{"probe: CoInitializeEx null apartment-threaded", "probe: CoUninitialize"}))
        << c.name;
  }
  // The last case leaves no console behind, but an early loop change could; later tests start
  // without one either way.
  FreeConsole();
}

}  // namespace
}  // namespace orvalink::host
