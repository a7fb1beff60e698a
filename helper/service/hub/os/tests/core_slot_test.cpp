#include "os/core_slot.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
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
  for (int i = 0; i < 750 && (logs = log.Joined().str()).find('\n') == std::string::npos; ++i) {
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

    auto held = std::make_shared<Verification>(VerifyProgram(path, digest));
    const Verification& verified = *held;
    ASSERT_TRUE(verified.accepted) << c.name;
    c.swap(folder);
    ASSERT_NE(DigestOfFile(path), digest) << c.name << ": the swap did not happen";

    auto log = std::make_shared<LogStore>();
    BlockingLane turns(1);
    CoreSlot slot(turns);
    ReplaceOutcome outcome = slot.Replace(held, path, "script:module;forever", log);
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

// The lines of `log` that cores launched with "script:line=NAME;forever" wrote, once `expected`
// have come and half a second has shown no more.
std::vector<std::string> LaunchedLines(LogStore& log, std::size_t expected) {
  auto lines = [&] {
    std::vector<std::string> found;
    std::string joined(log.Joined().str());
    for (std::size_t at = 0, end; (end = joined.find('\n', at)) != std::string::npos; at = end + 1) {
      if (end > at) found.push_back(joined.substr(at, end - at));
    }
    return found;
  };
  for (int i = 0; i < 750 && lines().size() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return lines();
}

// While one turn is under way, starts (each with its own argument) and stops queue, one after
// another; the next turn answers them all with one stop and at most one launch: the newest
// start's, unless a stop came after it. Under a lock, or in turns of each caller, each would have
// launched a core in turn.
TEST(CoreSlotTurns, AsksQueuedBehindATurnTakeTheNextOneTogetherAndOnlyTheNewestStartLaunches) {
  const std::string core = fixtures::StandInCorePath();
  auto verified = std::make_shared<Verification>(VerifyProgram(core, DigestOfFile(core)));
  ASSERT_TRUE(verified->accepted);
  struct Case {
    const char* queued;                 // s a start, x a stop, in the order they came
    std::vector<std::string> launched;  // beside the first, which the next turn may stop before it writes
  } cases[] = {
      {"ssssssss", {"start 7"}},
      {"ssxss", {"start 4"}},
      {"sssx", {}},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<LogStore>();
    BlockingLane turns(1);
    CoreSlot slot(turns);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> in_turn{false};
    std::mutex answers_mutex;
    std::vector<std::string> answers(std::strlen(c.queued) + 1);
    auto answer = [&](std::size_t i, const ReplaceOutcome& outcome) {
      std::lock_guard lock(answers_mutex);
      answers[i] = std::holds_alternative<CoreStarted>(outcome) ? "started" : "not started";
    };
    // The first start's turn holds the lane's thread until released.
    slot.Replace(
        verified, core, "script:line=first;forever", log,
        [&] {
          in_turn = true;
          released.wait();
          return true;
        },
        [&](ReplaceOutcome outcome) { answer(0, outcome); });
    while (!in_turn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string queued = c.queued;
    for (std::size_t i = 0; i < queued.size(); ++i) {
      if (queued[i] == 'x') {
        slot.Stop([&, i] {
          std::lock_guard lock(answers_mutex);
          answers[i + 1] = "stopped";
        });
      } else {
        slot.Replace(verified, core, "script:line=start " + std::to_string(i) + ";forever", log, {},
                     [&, i](ReplaceOutcome outcome) { answer(i + 1, outcome); });
      }
    }
    EXPECT_EQ(slot.waiting(), queued.size()) << c.queued << ": the asks queued behind the turn under way";
    release.set_value();
    auto all_answered = [&] {
      std::lock_guard lock(answers_mutex);
      return std::ranges::none_of(answers, &std::string::empty);
    };
    for (int i = 0; i < 1500 && !all_answered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(answers_mutex);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const std::string expected = i > 0 && queued[i - 1] == 'x' ? "stopped" : "started";
      EXPECT_EQ(answers[i], expected) << c.queued << ": ask " << i;
    }
    std::vector<std::string> launched = LaunchedLines(*log, c.launched.size());
    std::erase(launched, "first");
    EXPECT_EQ(launched, c.launched) << c.queued;
    slot.Stop();
  }
}

// A start whose caller went while it waited for its turn launches nothing, and the core that runs
// (writing a line every 50 ms) stays.
TEST(CoreSlotTurns, AStartWhoseCallerWentLaunchesNothingAndTheRunningCoreStays) {
  const std::string core = fixtures::StandInCorePath();
  auto verified = std::make_shared<Verification>(VerifyProgram(core, DigestOfFile(core)));
  ASSERT_TRUE(verified->accepted);
  auto log = std::make_shared<LogStore>();
  BlockingLane turns(1);
  CoreSlot slot(turns);
  ASSERT_TRUE(std::holds_alternative<CoreStarted>(slot.Replace(verified, core, "script:stream=50", log)));
  ReportedModule(*log);  // its first line has come
  EXPECT_TRUE(std::holds_alternative<CoreWantedByNobody>(
      slot.Replace(verified, core, "script:line=launched;forever", log, [] { return false; })));
  const std::string before(log->Joined().str());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string after(log->Joined().str());
  EXPECT_EQ(after.find("launched"), std::string::npos) << "a core was launched for nobody";
  EXPECT_GT(after.size(), before.size()) << "the running core was stopped";
  slot.Stop();
}

}  // namespace
}  // namespace orvalink::hub
