/*
 * Checks the accounting of memory at three levels: a ByteBudget with a fixed limit, BudgetAccounts
 * that draw on it in whole granules, and HeldCharges that return to an account what they took.
 * Charges pass down from holder to account to budget, and releases come back the same way, so the
 * tests often compare the totals of two levels after one step. The budget's pressure marks, its
 * give-back callback and the balance under several threads are covered too.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pure/byte_budget.h"

namespace orvalink::hub {
namespace {

TEST(ByteBudget, ChargesUpToItsLimitAndRefusesWhatWouldPassIt) {
  ByteBudget budget(1000);
  EXPECT_TRUE(budget.TryCharge(600));
  EXPECT_FALSE(budget.TryCharge(401)) << "a charge past the limit";
  EXPECT_EQ(budget.held(), 600u) << "a refused charge charged something";
  EXPECT_TRUE(budget.TryCharge(400));
  EXPECT_FALSE(budget.TryCharge(1));
  budget.Release(1000);
  // Nothing is held by now, so 1001 is refused for passing the limit by itself.
  EXPECT_FALSE(budget.TryCharge(1001));
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ByteBudget, MarksAtHalfAndThreeQuarters) {
  struct Case {
    std::size_t held;
    bool tight, overfull;
  };
  // Both marks are exclusive: with a limit of 1000, exactly 500 is not yet tight and exactly 750
  // is not yet overfull; one byte more turns each on.
  for (const Case& c :
       {Case{500, false, false}, Case{501, true, false}, Case{750, true, false}, Case{751, true, true}}) {
    ByteBudget budget(1000);
    budget.ForceCharge(c.held);
    EXPECT_EQ(budget.tight(), c.tight) << c.held;
    EXPECT_EQ(budget.overfull(), c.overfull) << c.held;
  }
}

// At namespace scope so that the callback, a lambda that captures nothing, can count in it. The
// test sets it to 0 first.
int gave_back = 0;

TEST(ByteBudget, GivesMemoryBackEachTimeTheTotalFallsAQuarterOfTheLimitBelowItsMost) {
  struct Step {
    bool charge;  // or release
    std::size_t bytes;
    int gave_back;  // times so far
  };
  const Step steps[] = {
      {true, 600, 0},  {false, 249, 0},  // 351 of 1000: 249 below its most, not yet a quarter
      {false, 1, 1},                     // 250 below: given back, and 350 is now the most
      {false, 240, 1},                   // 110: only 240 below
      {true, 500, 1},  {false, 249, 1},  // from a new most of 610
      {false, 1, 2},                     // 360 is now the most
      {false, 100, 2}, {true, 100, 2},   // back at it, no higher
      {false, 150, 2}, {false, 100, 3},  // 250 below 360
  };
  ByteBudget budget(1000);
  gave_back = 0;
  budget.GiveBackWith([] { ++gave_back; });
  for (const Step& step : steps) {
    if (step.charge) {
      EXPECT_TRUE(budget.TryCharge(step.bytes));
    } else {
      budget.Release(step.bytes);
    }
    EXPECT_EQ(gave_back, step.gave_back) << "at " << budget.held();
  }
}

TEST(BudgetAccount, ItIsChargedToTheBudgetInWholeGranules) {
  constexpr std::size_t kGranule = kBudgetGranule;
  ByteBudget budget(10 * kGranule);
  {
    BudgetAccount account(budget);
    struct Step {
      bool charge;  // or release
      std::size_t bytes;
      bool accepted;
      std::size_t account_holds, budget_holds;
    };
    // The budget's share is the account's bytes rounded up to whole granules. The refused row
    // would bring the account to 10 * kGranule + 1 bytes, which needs 11 granules of a budget of
    // 10.
    const Step steps[] = {
        {true, 60, true, 60, kGranule},                   // a granule for the first byte
        {true, kGranule - 60, true, kGranule, kGranule},  // still within that granule
        {true, 1, true, kGranule + 1, 2 * kGranule},
        {true, 9 * kGranule, false, kGranule + 1, 2 * kGranule},  // refused: nothing charged anywhere
        {true, 8 * kGranule - 2, true, 9 * kGranule - 1, 9 * kGranule},
        {false, 9 * kGranule - 11, true, 10, kGranule},
        {false, 10, true, 0, 0},
    };
    for (const Step& step : steps) {
      if (step.charge) {
        EXPECT_EQ(account.TryCharge(step.bytes), step.accepted) << step.bytes;
      } else {
        account.Release(step.bytes);
      }
      EXPECT_EQ(account.held(), step.account_holds) << step.bytes;
      EXPECT_EQ(budget.held(), step.budget_holds) << step.bytes;
    }
    // Leaves two granules charged on purpose, so that the account's destructor has something to
    // give back.
    account.TryCharge(kGranule + 1);
  }
  EXPECT_EQ(budget.held(), 0u) << "an account that goes gives back what it held";
}

TEST(BudgetAccount, OnlyBigHoldersWaitAndOnlyWhenTheBudgetIsTight) {
  ByteBudget budget(100 * kSmallHolding);
  BudgetAccount small(budget), big(budget);
  small.TryCharge(kSmallHolding);
  big.TryCharge(kSmallHolding + 1);
  EXPECT_FALSE(big.ShouldWait()) << "waiting while the budget has room";
  // Half the budget is 50 small holdings, and the two accounts hold about two, so this makes it
  // tight. It is charged to the budget directly, so no account's end would return it.
  budget.ForceCharge(50 * kSmallHolding);
  EXPECT_FALSE(small.ShouldWait());
  EXPECT_TRUE(big.ShouldWait());
  // Brings the account down to exactly kSmallHolding, which still counts as small, while the
  // budget stays tight.
  big.Release(1);
  EXPECT_FALSE(big.ShouldWait()) << "one that holds little again waits no more";
  budget.Release(50 * kSmallHolding);
}

TEST(BudgetAccount, ChargesAndReleasesFromManyThreadsBalance) {
  ByteBudget budget(1 << 30);
  BudgetAccount account(budget);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&account, t] {
      for (int i = 0; i < 20000; ++i) {
        // Sizes run from 1 to 3000, so four threads hold at most 12000 bytes at once and no charge
        // may be refused. A failed ASSERT_TRUE leaves only this lambda.
        const std::size_t bytes = 1 + (i * 7 + t) % 3000;
        ASSERT_TRUE(account.TryCharge(bytes));
        account.Release(bytes);
      }
    });
  }
  // The threads use the account by reference, so they must end before the totals are read and the
  // account is destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(account.held(), 0u);
  EXPECT_EQ(budget.held(), 0u) << "the granules drifted";
}

TEST(HeldCharge, GivesBackWhatItChargedWhenItGoes) {
  constexpr std::size_t kGranule = kBudgetGranule;
  ByteBudget budget(10 * kGranule);
  BudgetAccount account(budget);
  {
    HeldCharge charge(&account);
    EXPECT_TRUE(charge.Grow(3 * kGranule));
    EXPECT_FALSE(charge.Grow(7 * kGranule + 1));
    EXPECT_EQ(charge.bytes(), 3 * kGranule);
    HeldCharge moved = std::move(charge);
    EXPECT_EQ(account.held(), 3 * kGranule) << "a move charged or released";
    HeldCharge other(&account);
    other.Grow(kGranule);
    // Before this the account holds 3 + 1 granules. The assignment must release the one `other`
    // had before taking over the three.
    other = std::move(moved);
    EXPECT_EQ(account.held(), 3 * kGranule) << "the charge moved over was not released";
  }
  EXPECT_EQ(account.held(), 0u);
  EXPECT_EQ(budget.held(), 0u);
  HeldCharge unaccounted;
  EXPECT_TRUE(unaccounted.Grow(1u << 30)) << "without an account, nothing is charged";
}

}  // namespace
}  // namespace orvalink::hub
