/*
 * Follows two tasks through a LaneLedger with room for two, from their start to their end. When a
 * stream closes before its task, the ledger takes over the stream's charge and releases it when
 * the task with that number ends.
 */
#include "pure/lane_ledger.h"

#include <gtest/gtest.h>

namespace orvalink::hub {
namespace {

TEST(LaneLedger, CountsTasksUntilTheyEndAndKeepsTheChargesOfStreamsThatClosedFirst) {
  constexpr std::size_t G = kBudgetGranule;
  ByteBudget budget(100 * G);
  BudgetAccount account(budget);
  LaneLedger ledger(2);
  // The returned charge owns its granules: if the ledger did not keep it, its destruction would
  // release them at once.
  auto charge = [&](std::size_t granules) {
    HeldCharge held(&account);
    EXPECT_TRUE(held.Grow(granules * G));
    return held;
  };

  ledger.Began();
  ledger.Began();
  EXPECT_FALSE(ledger.has_room()) << "two tasks of two";

  ledger.KeepUntilEnded(1, charge(3));             // stream 1 closed while its task waits for a lane thread
  ledger.KeepUntilEnded(2, HeldCharge(&account));  // one that held nothing keeps nothing
  EXPECT_EQ(account.held(), 3 * G) << "a closed stream's charge went before its task ended";

  ledger.Ended(2);
  EXPECT_TRUE(ledger.has_room());
  EXPECT_EQ(account.held(), 3 * G) << "another task's end gave back what stream 1 kept";
  ledger.Ended(1);
  EXPECT_EQ(ledger.running(), 0u);
  EXPECT_EQ(account.held(), 0u) << "the task's end kept the charge of its stream";
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace orvalink::hub
