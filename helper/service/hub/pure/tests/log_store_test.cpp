#include "pure/log_store.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalink::hub {
namespace {

// `logs` of entries made of lines `first` to `last` of a numbered sequence.
std::string NumberedLogs(const std::string& prefix, int first, int last) {
  std::string logs;
  for (int i = first; i <= last; ++i) {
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
  for (int i = 1; i <= 250; ++i) store.Append(std::to_string(i));
  EXPECT_EQ(store.Joined(), NumberedLogs("", 151, 250));
}

}  // namespace
}  // namespace orvalink::hub
