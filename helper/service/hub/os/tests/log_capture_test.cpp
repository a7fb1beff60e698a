#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "os/core_operations.h"
#include "os/verification.h"
#include "pure/line_splitter.h"
#include "pure/log_store.h"
#include "pure/utf8.h"
#include "test_files.h"

namespace orvalink::hub {
namespace {

// `logs` of entries made of lines `first` to `last` of a numbered sequence.
std::string NumberedLogs(const std::string& prefix, int first, int last) {
  std::string logs;
  for (int i = first; i <= last; ++i) {
    // Each entry ends with its own line feed and one more separates it from the next, so 1 to 2
    // gives "1\n\n2\n".
    if (i > first) logs += '\n';
    logs += prefix;
    logs += std::to_string(i);
    logs += '\n';
  }
  return logs;
}

TEST(LogStore, JoinsEntriesWithAnEmptyLineBetweenThem) {
  LogStore store;
  EXPECT_EQ(store.Joined(), "");
  store.Append("x");
  store.Append("y");
  EXPECT_EQ(store.Joined(), "x\n\ny\n");
  EXPECT_EQ(store.Joined(), "x\n\ny\n") << "reading must not change the store";
}

TEST(LogStore, KeepsTheNewestHundredEntries) {
  LogStore store;
  // Of 250 entries the oldest 150 make way, which leaves 151 to 250.
  for (int i = 1; i <= 250; ++i) store.Append(std::to_string(i));
  EXPECT_EQ(store.Joined(), NumberedLogs("", 151, 250));
}

std::vector<std::string> Split(const std::vector<std::string>& feeds, bool finish = true) {
  std::vector<std::string> lines;
  // The view is copied into a string, so the collected lines do not depend on how long the
  // splitter's memory lasts.
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  for (const std::string& feed : feeds) splitter.Feed(feed);
  // Finish marks the end of the data and hands over a last line without a line feed. Leaving it
  // out shows what is still held back.
  if (finish) splitter.Finish();
  return lines;
}

TEST(LineSplitter, CutsLinesAcrossReads) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(Split({"ab", "c\nd", "e\n"}), (Lines{"abc", "de"}));
  // The first CR ends one read and its LF begins the next, so whether to drop it is known only
  // then. Of the two CRs after b, one stays.
  EXPECT_EQ(Split({"a\r", "\nb\r\r\n"}), (Lines{"a", "b\r"})) << "only the CR right before LF goes";
  EXPECT_EQ(Split({"a\rb\n"}), (Lines{"a\rb"}));
  EXPECT_EQ(Split({"\n\n"}), (Lines{"", ""}));
  EXPECT_EQ(Split({"last\r"}), (Lines{"last\r"})) << "a last line without LF keeps its CR";
  EXPECT_EQ(Split({"pending"}, false), Lines{}) << "no line before LF or end of data";
  // The two bytes of one character come in different reads, so validity cannot be judged read by
  // read.
  EXPECT_EQ(Split({"ok\n\xC3", "\xA9t\xC3\xA9\n"}), (Lines{"ok", "\xC3\xA9t\xC3\xA9"})) << "UTF-8 split by a read";
  EXPECT_EQ(Split({"ok\nbad \xFF\ngood\n"}), (Lines{"ok"})) << "nothing after an invalid line";
  EXPECT_EQ(Split({"ok\n", "cut \xE2\x82"}), (Lines{"ok"})) << "a truncated sequence at end of data";
}

TEST(Utf8, AcceptsExactlyWellFormedSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The three overlong cases all spell U+002F, a slash, in two, three and four bytes where one is
  // enough. The last case gives its length so that the NUL stays inside the string, where it is
  // valid.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", true},
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
      {"\xEF\xBF\xBF", true},            // U+FFFF
      {"\xC0\xAF", false},               // overlong
      {"\xE0\x80\xAF", false},           // overlong
      {"\xF0\x80\x80\xAF", false},       // overlong
      {"\xED\xA0\x80", false},           // surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\x80", false},                   // lone continuation
      {"\xC3", false},                   // truncated
      {"\xE2\x82", false},               // truncated
      {"\xFF", false},
      {std::string("nul\0ok", 6), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

// What a real core writes on its standard error, as `logs` returns it.
class CoreOutput : public ::testing::Test {
 protected:
  // Returns the logs rather than a yes or no, so a failed comparison shows what came. The logs are
  // those of operations_, so they still hold the lines of cores captured earlier in the same test.
  std::string Capture(const std::string& script, const std::string& expected) {
    EXPECT_EQ(operations_.Start(core_, "script:" + script), "");
    return fixtures::WaitFor([&] { return operations_.Logs(); }, expected);
  }
  const std::string core_ = fixtures::StandInCorePath();
  // Initialised from core_, which therefore has to be declared first.
  CoreOperations operations_{DigestOfFile(core_)};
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
    // Separate logs for each case. In the one with an empty line, the entries a, nothing and b
    // join to four line feeds between the letters.
    CoreOperations operations(DigestOfFile(core_));
    ASSERT_EQ(operations.Start(core_, std::string("script:") + c.script), "");
    EXPECT_EQ(fixtures::WaitFor([&] { return operations.Logs(); }, c.logs), c.logs) << c.script;
  }
}

TEST_F(CoreOutput, OnlyTheNewestHundredLinesAreKept) {
  const std::string expected = NumberedLogs("line ", 51, 150);
  EXPECT_EQ(Capture("lines=150", expected), expected);
}

TEST_F(CoreOutput, InvalidUtf8EndsCaptureForThatCore) {
  EXPECT_EQ(Capture("line=before;invalid-utf8;line=after;sleep=200;line=later", "before\n"), "before\n");
  // Longer than the script's 200 ms sleep, so a reader that took up the output again would have
  // stored "later" by now.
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
  // The result is not used here: the check below reads the logs again.
  Capture("line=second", "line 1\n\nline 2\n\nline 3\n\nsecond\n");
  EXPECT_EQ(operations_.Logs(), "line 1\n\nline 2\n\nline 3\n\nsecond\n");
}

}  // namespace
}  // namespace orvalink::hub
