#include "os/core_slot.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/verification.h"
#include "pure/blocking_lane.h"
#include "pure/log_store.h"
#include "test_files.h"
#include "unique_resource.h"
#include "utf16.h"

namespace orvalink::hub {
namespace {

// The path that a core started with "script:module;..." reported as its own image.
std::string ReportedModule(LogStore& log) {
  std::string logs;
  for (int i = 0; i < 750 && (logs = log.Joined()).find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!logs.starts_with("module ")) return logs;
  return logs.substr(7, logs.find('\n') - 7);
}

bool SameFile(const std::string& path, HANDLE file) {
  UniqueHandle opened(CreateFileW(Utf8ToWide(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  return opened && GetFileInformationByHandle(opened.get(), &a) && GetFileInformationByHandle(file, &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// A local attacker who can write a folder on the path swaps what the path names after the
// genuine core was verified and before it is started. Either the verified file runs, or the
// start is refused: the other program never runs.
TEST(StartWhatWasVerified, SwappingTheFolderOnThePathNeverStartsAnotherProgram) {
  if (!fixtures::UnixProgramsRun()) GTEST_SKIP() << "swaps links through Wine's Unix side";
  using fixtures::UnixFolder;
  struct Case {
    const char* name;
    std::function<void(const UnixFolder&)> prepare, swap;
  };
  auto run = [](std::vector<std::string> argv) { fixtures::RunUnix(argv); };
  const Case cases[] = {
      {"a symbolic link retargeted",
       [&](const UnixFolder& f) {
         run({"/bin/ln", "-s", "genuine", f.unix_path("dir")});
       },
       [&](const UnixFolder& f) {
         run({"/bin/ln", "-sfn", "other", f.unix_path("dir")});
       }},
      {"the folder renamed and another put in its place",
       [&](const UnixFolder& f) {
         run({"/bin/mv", f.unix_path("genuine"), f.unix_path("dir")});
       },
       [&](const UnixFolder& f) {
         run({"/bin/mv", f.unix_path("dir"), f.unix_path("genuine")});
         run({"/bin/mv", f.unix_path("other"), f.unix_path("dir")});
       }},
  };
  const std::wstring core = Utf8ToWide(fixtures::StandInCorePath());
  const std::string digest = DigestOfFile(fixtures::StandInCorePath());
  for (const Case& c : cases) {
    UnixFolder folder;
    // Two programs of the same name that behave alike; only the genuine one has the digest.
    CreateDirectoryW(folder.path(L"genuine").c_str(), nullptr);
    CreateDirectoryW(folder.path(L"other").c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(core.c_str(), folder.path(L"genuine\\core.exe").c_str(), FALSE))
        << WideToUtf8Replacing(folder.path(L"genuine\\core.exe")) << " error " << GetLastError();
    ASSERT_TRUE(CopyFileW(core.c_str(), folder.path(L"other\\core.exe").c_str(), FALSE));
    run({"/bin/sh", "-c", "printf x >> " + folder.unix_path("other/core.exe")});
    ASSERT_NE(DigestOfFile(WideToUtf8Replacing(folder.path(L"other\\core.exe"))), digest);
    c.prepare(folder);
    const std::string path = WideToUtf8Replacing(folder.path(L"dir\\core.exe"));

    Verification verified = VerifyProgram(path, digest);
    ASSERT_TRUE(verified.accepted) << c.name;
    c.swap(folder);
    ASSERT_NE(DigestOfFile(path), digest) << c.name << ": the swap did not happen";

    auto log = std::make_shared<LogStore>();
    CoreSlot slot;
    ReplaceOutcome outcome = slot.Replace(verified, path, "script:module;forever", log);
    ASSERT_FALSE(std::holds_alternative<CoreStartFailed>(outcome)) << c.name;
    if (std::holds_alternative<CoreStarted>(outcome)) {
      const std::string module = ReportedModule(*log);
      EXPECT_TRUE(SameFile(module, verified.file.get())) << c.name << ": another program ran: " << module;
      EXPECT_FALSE(module.starts_with("\\\\?\\")) << c.name << ": " << module;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(log->Joined(), "") << c.name << ": the refused program ran";
    }
    slot.Stop();
  }
}

// Eight starts of the core wait for the slot, from one caller or from eight; another caller asks
// for a stop. The stop waits for the start that has the slot (and, as the starts count themselves
// after their turn, maybe one more seems to pass), not for the others, as it would behind a lock
// or behind a turn of each caller.
TEST(CoreSlotTurns, AnotherCallersStopWaitsForOneStartNotForEveryStartQueued) {
  const std::string core = fixtures::StandInCorePath();
  Verification verified = VerifyProgram(core, DigestOfFile(core));
  ASSERT_TRUE(verified.accepted);
  for (const LaneCaller callers : {1, 8}) {
    auto log = std::make_shared<LogStore>();
    CoreSlot slot;
    std::atomic<int> started{0};
    BlockingLane starts(8), stops(1);
    std::vector<std::future<void>> done;
    for (LaneCaller i = 0; i < 8; ++i) {
      std::packaged_task<void()> start([&] {
        EXPECT_TRUE(std::holds_alternative<CoreStarted>(slot.Replace(verified, core, "", log)));
        ++started;
      });
      done.push_back(start.get_future());
      starts.Post(1 + i % callers, std::move(start));
    }
    while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int before = started;
    int after = 0;
    std::packaged_task<void()> stop([&] {
      slot.Stop();
      after = started;
    });
    done.push_back(stop.get_future());
    stops.Post(100, std::move(stop));
    for (auto& each : done) each.get();
    ASSERT_LE(before, 4) << callers << " callers: the starts did not wait for the slot: the case proves nothing";
    EXPECT_LE(after - before, 2) << callers << " callers: the stop waited for " << after - before << " starts";
  }
}

// A start whose caller went while it waited for its turn launches nothing, and the core that runs
// (writing a line every 50 ms) stays.
TEST(CoreSlotTurns, AStartWhoseCallerWentLaunchesNothingAndTheRunningCoreStays) {
  const std::string core = fixtures::StandInCorePath();
  Verification verified = VerifyProgram(core, DigestOfFile(core));
  ASSERT_TRUE(verified.accepted);
  auto log = std::make_shared<LogStore>();
  CoreSlot slot;
  ASSERT_TRUE(std::holds_alternative<CoreStarted>(slot.Replace(verified, core, "script:stream=50", log)));
  ReportedModule(*log);  // its first line has come
  EXPECT_TRUE(std::holds_alternative<CoreWantedByNobody>(
      slot.Replace(verified, core, "script:line=launched;forever", log, [] { return false; })));
  const std::string before(log->Joined().view());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string after(log->Joined().view());
  EXPECT_EQ(after.find("launched"), std::string::npos) << "a core was launched for nobody";
  EXPECT_GT(after.size(), before.size()) << "the running core was stopped";
  slot.Stop();
}

}  // namespace
}  // namespace orvalink::hub
