// Launch times of Orvalink.exe beside an empty Windows program, all started from here under the
// same Wine: launch to window created, and a second launch's hand-off to the running instance.
//   host_launch_bench <Orvalink.exe> <empty_program.exe> <window_lookup_program.exe>
//                     <bound_lookup_program.exe> [runs]
// Prints "<name>_ms <median>" lines; sets no pass mark.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "unique_resource.h"

namespace {

// FindWindowW matches this class both to refuse a start beside a running instance and to catch the
// moment a launch has created its window, so it must equal the class name the host registers.
constexpr wchar_t kWindowClass[] = L"ORVALINK_WIN32_WINDOW";
constexpr DWORD kTimeoutMs = 30000;

using orvalink::UniqueHandle;

// Milliseconds from an arbitrary origin, so only differences between two calls mean anything. The
// counter's frequency is fixed while the system runs and is read once: 25,000,000 ticks at
// 10,000,000 per second give 2500.0.
double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Gives the process handle, or an empty one when the process could not be created. The caller must
// keep the handle for as long as it wants to wait on the process.
UniqueHandle Launch(const std::wstring& program, const std::wstring& arguments = L"") {
  // The quotes keep a path with spaces together as the first argument. The string is a local,
  // writable one because CreateProcessW may modify the command line it is given.
  std::wstring command_line = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info))
    return {};
  // Nothing here waits on the main thread, so its handle is closed on return while the process
  // handle goes to the caller.
  const UniqueHandle thread(info.hThread);
  return UniqueHandle(info.hProcess);
}

// A wait that times out and one that fails both count as not ended; the exit code is not looked
// at.
bool Ended(const UniqueHandle& process, DWORD timeout_ms = kTimeoutMs) {
  return WaitForSingleObject(process.get(), timeout_ms) == WAIT_OBJECT_0;
}

// Polls until pred holds; false after the time-out.
template <class Pred>
bool Await(Pred pred) {
  for (double start = Now(); Now() - start < kTimeoutMs;) {
    if (pred()) return true;
    // Gives up the rest of the time slice without a fixed pause, so the poll adds little to the
    // time being measured, at the price of a busy processor.
    Sleep(0);
  }
  return false;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the two middle
// values: 1, 2, 4, 9 give 3. There must be at least one value.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int Fail(const char* what) {
  std::fprintf(stderr, "host_launch_bench: %s\n", what);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5)
    return Fail(
        "usage: host_launch_bench <Orvalink.exe> <empty_program.exe> <window_lookup_program.exe> "
        "<bound_lookup_program.exe> [runs]");
  const std::wstring host = argv[1], empty = argv[2], window_lookup = argv[3], bound_lookup = argv[4];
  // _wtoi gives 0 for text that is no number; raising that and negatives to 1 keeps every list
  // non-empty for Median.
  const int runs = argc > 5 ? std::max(1, _wtoi(argv[5])) : 11;
  if (FindWindowW(kWindowClass, nullptr)) return Fail("an Orvalink instance is already running; close it first");

  std::vector<double> empty_launch, window_lookup_launch, bound_lookup_launch, window_created, hand_off, hand_off_link;
  for (int run = 0; run < runs; ++run) {
    double start = Now();
    UniqueHandle program = Launch(empty);
    if (!program || !Ended(program)) return Fail("the empty program did not start and end");
    empty_launch.push_back(Now() - start);

    start = Now();
    UniqueHandle lookup = Launch(window_lookup);
    if (!lookup || !Ended(lookup)) return Fail("the window lookup program did not start and end");
    window_lookup_launch.push_back(Now() - start);

    start = Now();
    UniqueHandle bound = Launch(bound_lookup);
    if (!bound || !Ended(bound)) return Fail("the bound lookup program did not start and end");
    bound_lookup_launch.push_back(Now() - start);

    start = Now();
    UniqueHandle instance = Launch(host);
    if (!instance) return Fail("Orvalink.exe did not start");
    // Filled in by the poll below, then used for the visibility check and for the closing message.
    HWND window = nullptr;
    if (!Await([&] { return (window = FindWindowW(kWindowClass, nullptr)) != nullptr; }))
      return Fail("Orvalink.exe created no window");
    window_created.push_back(Now() - start);
    // Hand-offs are measured against an instance that is fully up, its window shown.
    if (!Await([&] { return IsWindowVisible(window) != 0; })) return Fail("the application never showed the window");

    start = Now();
    UniqueHandle second = Launch(host);
    if (!second || !Ended(second)) return Fail("the hand-off launch did not end");
    hand_off.push_back(Now() - start);

    start = Now();
    UniqueHandle linked = Launch(host, L"--open orvalink://bench/link");
    if (!linked || !Ended(linked)) return Fail("the hand-off launch with a link did not end");
    hand_off_link.push_back(Now() - start);

    // PostMessageW returns without waiting for the window to act. Waiting for the process to end
    // keeps the next run from finding this window or handing off to this instance.
    PostMessageW(window, WM_CLOSE, 0, 0);
    if (!Ended(instance)) return Fail("Orvalink.exe did not end when its window was closed");
  }
  std::printf("runs %d\n", runs);
  std::printf("empty_program_launch_ms %.2f\n", Median(empty_launch));
  std::printf("window_lookup_program_launch_ms %.2f\n", Median(window_lookup_launch));
  std::printf("bound_lookup_program_launch_ms %.2f\n", Median(bound_lookup_launch));
  std::printf("launch_to_window_created_ms %.2f\n", Median(window_created));
  std::printf("hand_off_launch_ms %.2f\n", Median(hand_off));
  std::printf("hand_off_launch_with_link_ms %.2f\n", Median(hand_off_link));
  return 0;
}
