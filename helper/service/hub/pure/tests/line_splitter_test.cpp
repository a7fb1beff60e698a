#include "pure/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvalink::hub {
namespace {

std::vector<std::string> Split(const std::vector<std::string>& feeds, bool finish = true) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  for (const std::string& feed : feeds) splitter.Feed(feed);
  if (finish) splitter.Finish();
  return lines;
}

TEST(LineSplitter, CutsLinesAcrossReads) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(Split({"ab", "c\nd", "e\n"}), (Lines{"abc", "de"}));
  EXPECT_EQ(Split({"a\r", "\nb\r\r\n"}), (Lines{"a", "b\r"})) << "only the CR right before LF goes";
  EXPECT_EQ(Split({"a\rb\n"}), (Lines{"a\rb"}));
  EXPECT_EQ(Split({"\n\n"}), (Lines{"", ""}));
  EXPECT_EQ(Split({"last\r"}), (Lines{"last\r"})) << "a last line without LF keeps its CR";
  EXPECT_EQ(Split({"pending"}, false), Lines{}) << "no line before LF or end of data";
  EXPECT_EQ(Split({"ok\n\xC3", "\xA9t\xC3\xA9\n"}), (Lines{"ok", "\xC3\xA9t\xC3\xA9"})) << "UTF-8 split by a read";
  EXPECT_EQ(Split({"ok\nbad \xFF\ngood\n"}), (Lines{"ok"})) << "nothing after an invalid line";
  EXPECT_EQ(Split({"ok\n", "cut \xE2\x82"}), (Lines{"ok"})) << "a truncated sequence at end of data";
}

}  // namespace
}  // namespace orvalink::hub
