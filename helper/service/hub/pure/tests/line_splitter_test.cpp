/*
 * Feeds a LineSplitter data cut at awkward places and compares the lines its callback delivers.
 * Split passes the pieces in order and then calls Finish, which hands over a last line that has no
 * LF; without that call the line stays pending. Invalid UTF-8 ends delivery for good, and a line
 * past kMaxLineBytes comes as several entries.
 */
#include "pure/line_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace orvalink::hub {
namespace {

std::vector<std::string> Split(const std::vector<std::string>& feeds, bool finish = true) {
  std::vector<std::string> lines;
  // The view is copied into a string at once, so the results do not depend on how long the
  // splitter keeps those bytes.
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  for (const std::string& feed : feeds) splitter.Feed(feed);
  if (finish) splitter.Finish();
  return lines;
}

TEST(LineSplitter, CutsLinesAcrossReads) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(Split({"ab", "c\nd", "e\n"}), (Lines{"abc", "de"}));
  // The CR that ends the first read can only be dropped once the next read shows an LF. Of the two
  // CRs after b, the first is content.
  EXPECT_EQ(Split({"a\r", "\nb\r\r\n"}), (Lines{"a", "b\r"})) << "only the CR right before LF goes";
  EXPECT_EQ(Split({"a\rb\n"}), (Lines{"a\rb"}));
  EXPECT_EQ(Split({"\n\n"}), (Lines{"", ""}));
  EXPECT_EQ(Split({"last\r"}), (Lines{"last\r"})) << "a last line without LF keeps its CR";
  EXPECT_EQ(Split({"pending"}, false), Lines{}) << "no line before LF or end of data";
  EXPECT_EQ(Split({"ok\n\xC3", "\xA9t\xC3\xA9\n"}), (Lines{"ok", "\xC3\xA9t\xC3\xA9"})) << "UTF-8 split by a read";
  EXPECT_EQ(Split({"ok\nbad \xFF\ngood\n"}), (Lines{"ok"})) << "nothing after an invalid line";
  EXPECT_EQ(Split({"ok\n", "cut \xE2\x82"}), (Lines{"ok"})) << "a truncated sequence at end of data";
}

TEST(LineSplitter, LinesLongerThanTheLimitComeInPiecesCutBetweenCharacters) {
  using Lines = std::vector<std::string>;
  constexpr std::size_t kMax = LineSplitter::kMaxLineBytes;
  const std::string x(kMax, 'x');
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80";
  std::string long_line;  // 200 KiB, fed 4 KiB at a time
  // Cycling letters, unlike one repeated byte, let the comparison show pieces that were swapped or
  // cut in the wrong place.
  for (int i = 0; long_line.size() < 200 * 1024; ++i) long_line += static_cast<char>('a' + i % 26);
  std::vector<std::string> feeds;
  for (std::size_t at = 0; at < long_line.size(); at += 4096) feeds.push_back(long_line.substr(at, 4096));
  feeds.push_back("\n");
  struct Case {
    std::vector<std::string> feeds;
    Lines lines;
    const char* what;
  };
  // In the two-byte case kMax - 1 bytes of x come first, so the limit would fall inside the
  // character. The piece ends one byte short and the whole character starts the next one.
  const Case cases[] = {
      {{x + "\n"}, {x}, "a line of exactly the limit is one entry, unchanged"},
      {{x + "y\n"}, {x, "y"}, "one byte more is a second piece"},
      {{x + "\r\n"}, {x}, "the CR before LF is not counted, also when it arrives alone"},
      {{x, "\r", "\n"}, {x}, "nor when it arrives in a read of its own"},
      {{x.substr(1) + e_acute + "y\n"}, {x.substr(1), e_acute + "y"}, "a two-byte character is not cut"},
      {{x.substr(2) + euro + "\n"}, {x.substr(2), euro}, "nor a three-byte one"},
      {{x.substr(1) + emoji + "\n"}, {x.substr(1), emoji}, "nor a four-byte one"},
      {feeds,
       {long_line.substr(0, kMax), long_line.substr(kMax, kMax), long_line.substr(2 * kMax, kMax),
        long_line.substr(3 * kMax)},
       "pieces follow each other, nothing lost"},
      {{x + x + "tail"}, {x, x, "tail"}, "a last line without LF, at the end of data"},
      {{x + "\xFF\n", "after\n"}, {x}, "an invalid piece still ends the stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.feeds), c.lines) << c.what;
  }
}

TEST(LineSplitter, ALineWithoutEndHoldsAtMostAPieceWhileItComes) {
  std::size_t lines = 0, longest = 0;
  LineSplitter splitter([&](std::string_view line) { ++lines, longest = std::max(longest, line.size()); });
  const std::string chunk(1 << 20, 'z');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(splitter.Feed(chunk));
  // With no LF and no Finish, the last full piece stays held, as the next bytes could still end
  // the line there.
  EXPECT_EQ(lines, 64u * (1 << 20) / LineSplitter::kMaxLineBytes - 1) << "all but the last piece delivered";
  EXPECT_EQ(longest, LineSplitter::kMaxLineBytes);
}

}  // namespace
}  // namespace orvalink::hub
