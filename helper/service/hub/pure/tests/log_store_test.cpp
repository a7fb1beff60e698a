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
  EXPECT_EQ(store.Joined(), NumberedLogs("", 151, 250));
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
