/*
 * Runs a BodyBuffer through scripted sequences of arrivals and routing decisions, and after each
 * step compares the credit it returns, its size, its use and its too-large flag with a table. Each
 * sequence gets a fresh budget, account, charge and buffer, so nothing carries over between cases.
 * A second test lets the budget refuse an arrival and checks that the bytes kept earlier survive
 * and can still be taken.
 */
#include "pure/body_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalink::hub {
namespace {

// What a stream's body keeps and gives back to the peer's credit, as routing decides about it.
TEST(BodyBuffer, KeepsWhatRoutingMayNeedAndReturnsTheCreditOfTheRest) {
  enum Op { Arrive, BeginRead, StopHolding, Refuse, Drop };
  struct Step {
    Op op;
    std::size_t bytes;  // Arrive: how many
    // What this one call returns, not a running total: in the first case 4 and 3 held bytes return
    // 0 each, and BeginRead then returns the 7.
    std::size_t credit;
    std::size_t size;
    BodyBuffer::Use use;
    bool too_large;
  };
  using U = BodyBuffer::Use;
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"held until read, then read as it comes",
       {{Arrive, 4, 0, 4, U::Held, false},
        {Arrive, 3, 0, 7, U::Held, false},
        {BeginRead, 0, 7, 7, U::Read, false},
        {Arrive, 2, 2, 9, U::Read, false}}},
      {"a read body past the limit goes, and so does the rest",
       {{BeginRead, 0, 0, 0, U::Read, false},
        {Arrive, 8, 8, 8, U::Read, false},
        {Arrive, 3, 3, 0, U::Discarded, true},
        {Arrive, 5, 5, 0, U::Discarded, true}}},
      {"held to the limit, a read may begin",
       {{Arrive, 10, 0, 10, U::Held, false}, {BeginRead, 0, 10, 10, U::Read, false}}},
      {"no route reads it: what was held goes",
       {{Arrive, 6, 0, 6, U::Held, false},
        {StopHolding, 0, 6, 0, U::Discarded, false},
        {Arrive, 4, 4, 0, U::Discarded, false},
        {StopHolding, 0, 0, 0, U::Discarded, false}}},
      {"refused unread", {{Arrive, 6, 0, 6, U::Held, false}, {Refuse, 0, 6, 0, U::Discarded, true}}},
      {"a read body no longer stops being held",
       {{BeginRead, 0, 0, 0, U::Read, false},
        {Arrive, 5, 5, 5, U::Read, false},
        {StopHolding, 0, 0, 5, U::Read, false}}},
      // Dropped, what was held goes back to the connection's credit; what was read was returned.
      {"dropped while held", {{Arrive, 6, 0, 6, U::Held, false}, {Drop, 0, 6, 0, U::Held, false}}},
      {"dropped while read",
       {{BeginRead, 0, 0, 0, U::Read, false}, {Arrive, 6, 6, 6, U::Read, false}, {Drop, 0, 0, 0, U::Read, false}}},
  };
  for (const Case& c : cases) {
    // Far more than any case needs, so the budget refuses nothing and the body's own limit
    // decides. The declaration order matters: the charge is destroyed before the account it points
    // to, and the account before its budget.
    ByteBudget budget(1 << 20);
    BudgetAccount account(budget);
    HeldCharge charge(&account);
    // The limit is inclusive: 10 held bytes stay. With 8 read, 3 more make 11, so the body is
    // discarded; that step credits only 3, as the 8 were credited on arrival.
    BodyBuffer body(10);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      std::size_t credit = 0;
      switch (step.op) {
        case Arrive:
          credit = body.Arrive(std::string(step.bytes, 'x'), charge);
          break;
        case BeginRead:
          credit = body.BeginRead();
          break;
        case StopHolding:
          credit = body.StopHolding();
          break;
        case Refuse:
          credit = body.Refuse();
          break;
        case Drop:
          credit = body.Drop();
          break;
      }
      EXPECT_EQ(credit, step.credit) << c.what << ", step " << i;
      EXPECT_EQ(body.size(), step.size) << c.what << ", step " << i;
      EXPECT_EQ(body.use(), step.use) << c.what << ", step " << i;
      EXPECT_EQ(body.too_large(), step.too_large) << c.what << ", step " << i;
    }
  }
}

TEST(BodyBuffer, BytesTheBudgetRefusesAreNotKept) {
  ByteBudget budget(kBudgetGranule);
  BudgetAccount account(budget);
  HeldCharge charge(&account);
  BodyBuffer body(1 << 20);
  body.Arrive(std::string(100, 'x'), charge);
  // The budget is a single granule, so two more cannot fit and the arrival fails as a whole: the
  // size stays at 100 rather than growing by a part.
  EXPECT_THROW(body.Arrive(std::string(2 * kBudgetGranule, 'x'), charge), std::bad_alloc);
  EXPECT_EQ(body.size(), 100u);
  body.End();
  EXPECT_TRUE(body.ended());
  EXPECT_EQ(body.Take(), std::string(100, 'x'));
  EXPECT_EQ(body.size(), 0u);
}

}  // namespace
}  // namespace orvalink::hub
