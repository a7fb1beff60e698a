#include "pure/shared_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace orvalink::hub {
namespace {

// Each piece from `offset` on, as Pieces gives them `at_once` at a time.
std::vector<std::string> PiecesFrom(const SharedText& text, std::size_t offset, std::size_t at_once) {
  std::vector<std::string> pieces;
  std::array<std::string_view, 8> out;
  for (;;) {
    const std::size_t count = text.Pieces(offset, std::span(out).first(at_once));
    if (count == 0) return pieces;
    for (std::size_t i = 0; i < count; ++i) {
      pieces.emplace_back(out[i]);
      offset += out[i].size();
    }
  }
}

TEST(SharedText, AJoinedTextReadsAsItsPartsOneAfterAnotherTheLastCutShort) {
  ByteBudget budget(1 << 20);
  const SharedText joined = SharedText::Concat({"ab\n\n", "c\n\n", "def\n\n"}, 1, budget);
  EXPECT_EQ(joined.size(), 11u);
  EXPECT_EQ(joined, "ab\n\nc\n\ndef\n");
  EXPECT_EQ(joined.parts().size(), 3u);

  struct Case {
    std::size_t offset, at_once;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {0, 8, {"ab\n\n", "c\n\n", "def\n"}},
      {0, 2, {"ab\n\n", "c\n\n", "def\n"}},
      {1, 8, {"b\n\n", "c\n\n", "def\n"}},
      {3, 8, {"\n", "c\n\n", "def\n"}},
      {4, 1, {"c\n\n", "def\n"}},
      {10, 8, {"\n"}},
      {11, 8, {}},
      {50, 8, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(PiecesFrom(joined, c.offset, c.at_once), c.pieces) << c.offset;

  // A reader that has taken `offset` bytes has taken or is taking the parts begun before it.
  const std::pair<std::size_t, std::size_t> begun[] = {{0, 0}, {1, 1}, {3, 1},  {4, 1}, {5, 2},
                                                       {6, 2}, {8, 3}, {11, 3}, {50, 3}};
  for (auto [offset, parts] : begun) EXPECT_EQ(joined.PartsBegun(offset), parts) << offset;

  std::string out(4, '.');
  EXPECT_EQ(joined.CopyOut(2, out), 4u);
  EXPECT_EQ(out, "\n\nc\n") << "a copy runs across parts";
  EXPECT_EQ(joined.CopyOut(9, out), 2u);
  EXPECT_EQ(out.substr(0, 2), "f\n");
}

TEST(SharedText, ATextAndItsListGoBackToTheBudgetWithTheirLastHolder) {
  ByteBudget budget(1 << 20);
  SharedText piece = SharedText::Charged("piece ", budget);
  const std::size_t own = piece.own_bytes();
  EXPECT_EQ(budget.held(), own);
  EXPECT_GT(own, 6u + 64) << "its bytes, and the block that keeps them";
  SharedText joined = SharedText::Concat({piece, "x"}, 0, budget);
  EXPECT_EQ(joined, "piece x");
  const std::size_t list = joined.own_bytes();
  EXPECT_EQ(budget.held(), own + list);
  piece = {};
  EXPECT_EQ(budget.held(), own + list) << "the joined text holds the piece";
  const SharedText::Weak weak = joined.weak();
  EXPECT_TRUE(weak.lock().SharesWith(joined));
  joined = {};
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(weak.lock().empty()) << "a weak text does not keep it";
}

TEST(SharedText, APieceIsOneViewAndAnEmptyTextNone) {
  const SharedText piece("hello");
  EXPECT_EQ(PiecesFrom(piece, 0, 8), std::vector<std::string>{"hello"});
  EXPECT_EQ(PiecesFrom(piece, 3, 8), std::vector<std::string>{"lo"});
  EXPECT_TRUE(PiecesFrom(SharedText(), 0, 8).empty());
  ByteBudget budget(100);
  EXPECT_TRUE(SharedText::Concat({}, 0, budget).empty());
  EXPECT_TRUE(SharedText::Concat({"\n"}, 1, budget).empty()) << "a text cut to nothing";
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace orvalink::hub
