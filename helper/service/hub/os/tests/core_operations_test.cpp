#include "os/core_operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "expected_core_digest.h"
#include "os/system_error.h"
#include "os/verification.h"
#include "pure/blocking_lane.h"
#include "test_files.h"
#include "unique_resource.h"
#include "utf16.h"

namespace orvalink::hub {
namespace {

using fixtures::WaitFor;

class CoreOperationsTest : public ::testing::Test {
 protected:
  // The pid that a core started with "script:pid;..." wrote as its first line.
  DWORD StartAndReadPid(const std::string& rest) {
    // Searching from the old end of the logs keeps an earlier core's pid line from being taken for
    // the new one.
    size_t before = operations_.Logs().size();
    EXPECT_EQ(operations_.Start(core_, "script:pid;" + rest), "");
    std::string logs;
    // Gives up after 750 rounds of 20 ms, about 15 seconds. The 5 skips the line feed that
    // separates a new entry from the one before: after "pid 7\n" the logs go on with "\npid 8\n",
    // and only the feed that ends the new line may stop the wait.
    for (int i = 0; i < 750 && logs.find('\n', before + 5) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      logs = std::string(operations_.Logs());
    }
    size_t at = logs.find("pid ", before);
    // Returns 0 if no pid line came. The number starts 4 characters on, after "pid ", and stoul
    // stops at the line feed.
    return at == std::string::npos ? 0 : std::stoul(logs.substr(at + 4));
  }

  const std::string core_ = fixtures::StandInCorePath();
  const std::string digest_ = DigestOfFile(core_);
  BlockingLane turns_{1};  // the core slot's
  CoreOperations operations_{turns_, digest_};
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
    BlockingLane turns(1);  // the core slot's
    CoreOperations operations(turns, digest_);
    ASSERT_EQ(operations.Start(core_, arg), "") << arg;
    const std::string expected = "argc 1\n\narg 1: " + arg + "\n";
    EXPECT_EQ(WaitFor([&] { return std::string(operations.Logs()); }, expected), expected)
        << "argument [" << arg << "]";
  }
}

TEST_F(CoreOperationsTest, SecondStartEndsTheFirstCoreWithExitCodeOne) {
  DWORD pid = StartAndReadPid("forever");
  ASSERT_NE(pid, 0u);
  // The open handle keeps the process object after the core has ended, so its exit code can still
  // be read and its pid cannot be given to the second core.
  const UniqueHandle first_core(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  HANDLE first = first_core.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the first core should be running";

  DWORD second = StartAndReadPid("forever");
  // A timeout of zero only asks for the state: the first core must be gone by the time the second
  // has reported its pid.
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
  const std::string logs(operations_.Logs());

  fixtures::ScratchFolder folder;
  std::string impostor = folder.Write(L"impostor.exe", "something else");
  EXPECT_EQ(operations_.Start(impostor, "x"), RefusalMessage(DigestOfFile(impostor), digest_));
  // The 200 ms give a termination that is still under way time to show.
  EXPECT_EQ(WaitForSingleObject(running, 200), static_cast<DWORD>(WAIT_TIMEOUT)) << "a refused start ended the core";
  EXPECT_EQ(operations_.Logs(), logs);

  EXPECT_EQ(operations_.Stop(), "");
  // Asked without waiting, so Stop must not return before the core has ended.
  EXPECT_EQ(WaitForSingleObject(running, 0), WAIT_OBJECT_0) << "stop did not end the core";
}

TEST_F(CoreOperationsTest, StopIsEmptyWhateverTheSlotHolds) {
  EXPECT_EQ(operations_.Stop(), "") << "no core";
  EXPECT_EQ(operations_.Stop(), "") << "no core, twice";
  DWORD pid = StartAndReadPid("exit=3");
  // The core may already be gone, in which case there may be no process to open and nothing to
  // wait for.
  if (const UniqueHandle exited{OpenProcess(SYNCHRONIZE, FALSE, pid)}) WaitForSingleObject(exited.get(), 10000);
  EXPECT_EQ(operations_.Stop(), "") << "a core that exited by itself";
  EXPECT_EQ(operations_.Stop(), "");
}

TEST(CoreOperations, OnlyAFileOfTheCoresSizeMayBeTheCore) {
  fixtures::ScratchFolder folder;
  const std::string four = folder.Write(L"four.exe", "abcd"), five = folder.Write(L"five.exe", "abcde");
  struct Case {
    std::optional<std::uint64_t> expected_size;
    std::string path;
    bool may_be;
  };
  const Case cases[] = {
      {4, four, true},
      {4, five, false},
      {std::nullopt, five, true},                   // the size is not known: the hash decides
      {4, four + ".missing", true},                 // no size to tell: the start's own verification refuses it
      {4, four.substr(0, four.rfind('\\')), true},  // a folder: likewise
      {4, "Z:\\proc\\kmsg", false},                 // a file whose read never returns: its size is not the core's
  };
  for (const Case& c : cases) {
    BlockingLane turns(1);  // the core slot's
    CoreOperations operations(turns, std::string(64, '0'), c.expected_size);
    EXPECT_EQ(operations.MayBeGenuine(c.path), c.may_be) << c.path;
  }
}

TEST_F(CoreOperationsTest, VerifiedFileThatIsNoProgramGivesBadExeFormat) {
  fixtures::ScratchFolder folder;
  std::string text_file = folder.Write(L"notes.exe", "just some text, not a program\r\n");
  BlockingLane turns(1);  // the core slot's
  CoreOperations operations(turns, DigestOfFile(text_file));
  const std::string outcome = operations.Start(text_file, "x");
  EXPECT_EQ(outcome, SystemErrorText(ERROR_BAD_EXE_FORMAT));
  EXPECT_TRUE(outcome.ends_with(" (os error 193)")) << outcome;
  EXPECT_FALSE(outcome.starts_with("OS Error")) << "the system has a message for 193: " << outcome;
  EXPECT_EQ(operations.Logs(), outcome + "\n") << "the start error is the newest entry";
}

TEST_F(CoreOperationsTest, NulInTheArgumentIsRefusedBeforeTheStart) {
  // The length is given because a string made from the literal alone would end at the NUL.
  const std::string outcome = operations_.Start(core_, std::string("a\0b", 3));
  EXPECT_EQ(outcome, "nul byte found in provided data");
  EXPECT_EQ(operations_.Logs(), "nul byte found in provided data\n");
}

TEST_F(CoreOperationsTest, CoreInheritsNoHandleItWasNotGiven) {
  // An inheritable handle of the helper's: if the core held a copy, the pipe would stay open.
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  const UniqueHandle reader(read_end);
  UniqueHandle writer(write_end);
  ASSERT_NE(StartAndReadPid("forever"), 0u);
  // With the test's own write end closed, only a copy in the running core could keep the pipe
  // open. Then the peek would succeed with no bytes available instead of failing as a broken pipe.
  writer.reset();
  DWORD available = 0;
  EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr))
      << "the core holds the helper's inheritable pipe";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  operations_.Stop();
}

TEST_F(CoreOperationsTest, LongFormOfThePathStartsTheCoreUnderItsPlainName) {
  ASSERT_EQ(operations_.Start("\\\\?\\" + core_, "script:module"), "");
  const std::string expected = "module " + core_ + "\n";
  std::string logs = WaitFor([&] { return std::string(operations_.Logs()); }, expected);
  // The file system may spell the folders in their own case.
  EXPECT_EQ(CompareStringOrdinal(Utf8ToWide(logs).c_str(), -1, Utf8ToWide(expected).c_str(), -1, TRUE), CSTR_EQUAL)
      << logs;
}

}  // namespace
}  // namespace orvalink::hub
