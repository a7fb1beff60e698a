// The log reader, through real cores started by CoreOperations.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "os/core_operations.h"
#include "os/verification.h"
#include "pure/blocking_lane.h"
#include "pure/tests/numbered_logs.h"
#include "test_files.h"

namespace orvalink::hub {
namespace {

// What a real core writes on its standard error, as `logs` returns it.
class CoreOutput : public ::testing::Test {
 protected:
  std::string Capture(const std::string& script, const std::string& expected) {
    EXPECT_EQ(operations_.Start(core_, "script:" + script), "");
    return fixtures::WaitFor([&] { return std::string(operations_.Logs()); }, expected);
  }
  const std::string core_ = fixtures::StandInCorePath();
  BlockingLane turns_{1};  // the core slot's
  CoreOperations operations_{turns_, DigestOfFile(core_)};
};

TEST_F(CoreOutput, LinesBecomeEntries) {
  struct Case {
    const char* script;
    const char* logs;
  };
  const Case cases[] = {
      {"line=x;line=y", "x\n\ny\n"},
      {"crlf=one;crlf=two", "one\n\ntwo\n"},
      {"line=first;tail=no line feed", "first\n\nno line feed\n"},
      {"line=a;empty;line=b", "a\n\n\n\nb\n"},
      {"line=caf\xC3\xA9", "caf\xC3\xA9\n"},
  };
  for (const Case& c : cases) {
    BlockingLane turns(1);  // the core slot's
    CoreOperations operations(turns, DigestOfFile(core_));
    ASSERT_EQ(operations.Start(core_, std::string("script:") + c.script), "");
    EXPECT_EQ(fixtures::WaitFor([&] { return std::string(operations.Logs()); }, c.logs), c.logs) << c.script;
  }
}

TEST_F(CoreOutput, OnlyTheNewestHundredLinesAreKept) {
  const std::string expected = NumberedLogs("line ", 51, 150);
  EXPECT_EQ(Capture("lines=150", expected), expected);
}

TEST_F(CoreOutput, InvalidUtf8EndsCaptureForThatCore) {
  EXPECT_EQ(Capture("line=before;invalid-utf8;line=after;sleep=200;line=later", "before\n"), "before\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(operations_.Logs(), "before\n");
  // The next core is read again.
  EXPECT_EQ(Capture("line=next", "before\n\nnext\n"), "before\n\nnext\n");
}

TEST_F(CoreOutput, LinesOfSuccessiveCoresFollowEachOther) {
  Capture("line=first core", "first core\n");
  EXPECT_EQ(Capture("line=second core", "first core\n\nsecond core\n"), "first core\n\nsecond core\n");
}

TEST_F(CoreOutput, ATerminatedCoresPipeIsStillDrained) {
  // The first core writes and keeps running; the second start terminates it. Its lines were
  // written before it ended, so they are in the store, whatever the order of the readers.
  Capture("lines=3;forever", "line 1\n\nline 2\n\nline 3\n");
  Capture("line=second", "line 1\n\nline 2\n\nline 3\n\nsecond\n");
  EXPECT_EQ(operations_.Logs(), "line 1\n\nline 2\n\nline 3\n\nsecond\n");
}

}  // namespace
}  // namespace orvalink::hub
