#include "os/core_operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "expected_core_digest.h"
#include "os/core_slot.h"
#include "os/system_error.h"
#include "os/verification.h"
#include "pure/core_command_line.h"
#include "pure/log_store.h"
#include "test_files.h"
#include "utf16.h"

namespace orvalink::hub {
namespace {

using fixtures::WaitFor;

class CoreOperationsTest : public ::testing::Test {
 protected:
  // The pid that a core started with "script:pid;..." wrote as its first line.
  DWORD StartAndReadPid(const std::string& rest) {
    size_t before = operations_.Logs().size();
    EXPECT_EQ(operations_.Start(core_, "script:pid;" + rest), "");
    std::string logs;
    for (int i = 0; i < 750 && logs.find('\n', before + 5) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      logs = operations_.Logs();
    }
    size_t at = logs.find("pid ", before);
    return at == std::string::npos ? 0 : std::stoul(logs.substr(at + 4));
  }

  const std::string core_ = fixtures::StandInCorePath();
  const std::string digest_ = DigestOfFile(core_);
  CoreOperations operations_{digest_};
};

TEST_F(CoreOperationsTest, PingIsTheExpectedDigestThroughout) {
  EXPECT_EQ(operations_.Ping(), digest_);
  operations_.Start(core_, "script:forever");
  EXPECT_EQ(operations_.Ping(), digest_);
  operations_.Stop();
  EXPECT_EQ(operations_.Ping(), digest_);
}

TEST(ExpectedCoreDigest, IsSixtyFourLowercaseHexCharacters) {
  std::string_view digest = ExpectedCoreDigest();
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string_view::npos) << digest;
#ifdef ORVALINK_DIGEST_OF_STAND_IN
  EXPECT_EQ(digest, DigestOfFile(fixtures::StandInCorePath())) << "the default is the stand-in core's digest";
#endif
}

TEST_F(CoreOperationsTest, CoreReceivesItsArgumentExactly) {
  const std::string args[] = {
      "",
      "plain",
      "two words",
      "tab\there",
      "say \"hi\"",
      "\"",
      "trailing\\",
      "trailing\\\\",
      "space and trailing\\",
      "a\\\"b",
      "\\\\\"quoted\\\\",
      "  leading and trailing  ",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E",
  };
  for (const std::string& arg : args) {
    CoreOperations operations(digest_);
    ASSERT_EQ(operations.Start(core_, arg), "") << arg;
    const std::string expected = "argc 1\n\narg 1: " + arg + "\n";
    EXPECT_EQ(WaitFor([&] { return operations.Logs(); }, expected), expected) << "argument [" << arg << "]";
  }
}

TEST(CoreCommandLine, QuotesThePathAndWritesOneArgument) {
  EXPECT_EQ(CoreCommandLine("C:\\core.exe", ""), "\"C:\\core.exe\" \"\"");
  EXPECT_EQ(CoreCommandLine("core.exe", "a b"), "\"core.exe\" \"a b\"");
  EXPECT_EQ(CoreCommandLine("core.exe", "x\\\"y"), "\"core.exe\" x\\\\\\\"y");
  EXPECT_EQ(CoreCommandLine("core.exe", "dir\\"), "\"core.exe\" dir\\");
  EXPECT_EQ(CoreCommandLine("core.exe", "my dir\\"), "\"core.exe\" \"my dir\\\\\"");
}

TEST_F(CoreOperationsTest, SecondStartEndsTheFirstCoreWithExitCodeOne) {
  DWORD pid = StartAndReadPid("forever");
  ASSERT_NE(pid, 0u);
  const UniqueHandle first_core(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  HANDLE first = first_core.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the first core should be running";

  DWORD second = StartAndReadPid("forever");
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0) << "the first core still ran after the second start";
  DWORD exit_code = 0;
  GetExitCodeProcess(first, &exit_code);
  EXPECT_EQ(exit_code, 1u);
  EXPECT_NE(second, pid);
  operations_.Stop();
}

TEST_F(CoreOperationsTest, RefusedStartLeavesCoreAndLogsAlone) {
  DWORD pid = StartAndReadPid("forever");
  const UniqueHandle running_core(OpenProcess(SYNCHRONIZE, FALSE, pid));
  HANDLE running = running_core.get();
  ASSERT_NE(running, nullptr);
  const std::string logs = operations_.Logs();

  fixtures::ScratchFolder folder;
  std::string impostor = folder.Write(L"impostor.exe", "something else");
  EXPECT_EQ(operations_.Start(impostor, "x"), RefusalMessage(DigestOfFile(impostor), digest_));
  EXPECT_EQ(WaitForSingleObject(running, 200), static_cast<DWORD>(WAIT_TIMEOUT)) << "a refused start ended the core";
  EXPECT_EQ(operations_.Logs(), logs);

  EXPECT_EQ(operations_.Stop(), "");
  EXPECT_EQ(WaitForSingleObject(running, 0), WAIT_OBJECT_0) << "stop did not end the core";
}

TEST_F(CoreOperationsTest, StopIsEmptyWhateverTheSlotHolds) {
  EXPECT_EQ(operations_.Stop(), "") << "no core";
  EXPECT_EQ(operations_.Stop(), "") << "no core, twice";
  DWORD pid = StartAndReadPid("exit=3");
  if (const UniqueHandle exited{OpenProcess(SYNCHRONIZE, FALSE, pid)}) WaitForSingleObject(exited.get(), 10000);
  EXPECT_EQ(operations_.Stop(), "") << "a core that exited by itself";
  EXPECT_EQ(operations_.Stop(), "");
}

TEST_F(CoreOperationsTest, VerifiedFileThatIsNoProgramGivesBadExeFormat) {
  fixtures::ScratchFolder folder;
  std::string text_file = folder.Write(L"notes.exe", "just some text, not a program\r\n");
  CoreOperations operations(DigestOfFile(text_file));
  const std::string outcome = operations.Start(text_file, "x");
  EXPECT_EQ(outcome, SystemErrorText(ERROR_BAD_EXE_FORMAT));
  EXPECT_TRUE(outcome.ends_with(" (os error 193)")) << outcome;
  EXPECT_FALSE(outcome.starts_with("OS Error")) << "the system has a message for 193: " << outcome;
  EXPECT_EQ(operations.Logs(), outcome + "\n") << "the start error is the newest entry";
}

TEST_F(CoreOperationsTest, NulInTheArgumentIsRefusedBeforeTheStart) {
  const std::string outcome = operations_.Start(core_, std::string("a\0b", 3));
  EXPECT_EQ(outcome, "nul byte found in provided data");
  EXPECT_EQ(operations_.Logs(), "nul byte found in provided data\n");
}

TEST(SystemErrorText, IsTheTrimmedSystemMessageAndTheCode) {
  const std::string text = SystemErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  const std::string message = text.substr(0, text.size() - std::string(" (os error 2)").size());
  ASSERT_FALSE(message.empty());
  EXPECT_NE(message.back(), '\n');
  EXPECT_NE(message.back(), ' ');
  EXPECT_EQ(message.find("OS Error"), std::string::npos) << text;

  // A code with no message in the system table.
  EXPECT_EQ(SystemErrorText(0x2000FFFF).find("OS Error 536936447 (FormatMessageW() returned error "), 0u)
      << SystemErrorText(0x2000FFFF);
}

TEST_F(CoreOperationsTest, CoreInheritsNoHandleItWasNotGiven) {
  // An inheritable handle of the helper's: if the core held a copy, the pipe would stay open.
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  const UniqueHandle reader(read_end);
  UniqueHandle writer(write_end);
  ASSERT_NE(StartAndReadPid("forever"), 0u);
  writer.reset();
  DWORD available = 0;
  EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr))
      << "the core holds the helper's inheritable pipe";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  operations_.Stop();
}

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
       [&](const UnixFolder& f) { run({"/bin/ln", "-s", "genuine", f.unix_path("dir")}); },
       [&](const UnixFolder& f) { run({"/bin/ln", "-sfn", "other", f.unix_path("dir")}); }},
      {"the folder renamed and another put in its place",
       [&](const UnixFolder& f) { run({"/bin/mv", f.unix_path("genuine"), f.unix_path("dir")}); },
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
    std::optional<std::string> outcome = slot.Replace(verified.file.get(), path, "script:module;forever", log);
    if (outcome) {
      ASSERT_EQ(*outcome, "") << c.name;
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

TEST_F(CoreOperationsTest, LongFormOfThePathStartsTheCoreUnderItsPlainName) {
  ASSERT_EQ(operations_.Start("\\\\?\\" + core_, "script:module"), "");
  const std::string expected = "module " + core_ + "\n";
  std::string logs = WaitFor([&] { return operations_.Logs(); }, expected);
  // The file system may spell the folders in their own case.
  EXPECT_EQ(CompareStringOrdinal(Utf8ToWide(logs).c_str(), -1, Utf8ToWide(expected).c_str(), -1, TRUE),
            CSTR_EQUAL)
      << logs;
}

}  // namespace
}  // namespace orvalink::hub
