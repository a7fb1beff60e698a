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

}  // namespace
}  // namespace orvalink::hub
