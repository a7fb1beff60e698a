/*
 * Checks how LogStore joins its entries into one text and shares it with readers. Joined makes a
 * snapshot, charges its bytes to the budget and hands out the same text until an Append. When the
 * budget has no room for another, it keeps handing out the newest one made, even if entries came
 * since. A snapshot stays charged while a reader or the store holds it.
 */
#include "pure/log_store.h"
#include "pure/tests/numbered_logs.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalink::hub {
namespace {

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
  for (int i = 1; i <= 250; ++i) store.Append(std::to_string(i));
  // Of 250 entries the newest 100 stay, so 151 is the oldest kept.
  EXPECT_EQ(store.Joined(), NumberedLogs("", 151, 250));
}

TEST(LogStore, SnapshotsAreChargedAndPastTheBudgetReadersGetTheNewestMade) {
  ByteBudget budget(10);
  LogStore log(budget);
  log.Append("0123456789abcdef");  // 17 bytes: past the budget, yet the first is made
  SharedText first = log.Joined();
  EXPECT_EQ(first, "0123456789abcdef\n");
  EXPECT_EQ(budget.held(), 17u);
  log.Append("x");
  SharedText second = log.Joined();
  EXPECT_TRUE(second.SharesWith(first)) << "a snapshot was made past the budget";
  first = second = {};
  EXPECT_EQ(budget.held(), 17u) << "the newest snapshot is kept for readers to come";

  ByteBudget roomy(100);
  LogStore other(roomy);
  other.Append("a");
  SharedText held = other.Joined();
  other.Append("b");
  SharedText newer = other.Joined();
  EXPECT_EQ(newer, "a\n\nb\n");
  // The older text, a and its LF, is 2 bytes and lives on only through the reader; the newer one
  // is a, LF, LF, b, LF.
  EXPECT_EQ(roomy.held(), 2u + 5u) << "each snapshot counts once while it is held";
  held = {};
  EXPECT_EQ(roomy.held(), 5u);
}

TEST(LogStore, ReadersShareOneTextUntilTheLogChanges) {
  LogStore store;
  store.Append("x");
  const SharedText first = store.Joined();
  const SharedText second = store.Joined();
  EXPECT_TRUE(second.SharesWith(first)) << "a second reader copies nothing";
  store.Append("y");
  const SharedText third = store.Joined();
  EXPECT_FALSE(third.SharesWith(first));
  EXPECT_EQ(third, "x\n\ny\n");
  EXPECT_EQ(first, "x\n") << "what a reader holds does not change under it";
  EXPECT_TRUE(store.Joined().SharesWith(third));
}

}  // namespace
}  // namespace orvalink::hub
