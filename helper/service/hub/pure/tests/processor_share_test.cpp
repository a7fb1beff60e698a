/*
 * Exercises ProcessorShare with real threads: Take blocks until a slot is free, and the Turn it
 * returns gives the slot back when destroyed. The tests hold turns to make other threads queue,
 * and poll waiting() to know that they have, before they release a slot and look at who is served.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "pure/processor_share.h"
#include "pure/tests/eventually.h"

namespace orvalink::hub {
namespace {

TEST(ProcessorShare, GivesAsManyTurnsAtOnceAsItHasSlotsAndAtLeastOne) {
  for (std::size_t slots : {0u, 1u, 3u}) {
    SCOPED_TRACE(slots);
    ProcessorShare share(slots);
    std::vector<ProcessorShare::Turn> held;
    for (std::size_t i = 0; i < std::max<std::size_t>(slots, 1); ++i) held.push_back(share.Take(100));
    std::atomic<bool> got{false};
    std::thread late([&] {
      // Having less left than the holders' 100 does not take a turn away from them; it counts only
      // among those waiting.
      auto turn = share.Take(0);
      got = true;
    });
    ASSERT_TRUE(Eventually([&] { return share.waiting() == 1; }));
    EXPECT_FALSE(got) << "a turn was given past the slots";
    held.pop_back();
    late.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(share.waiting(), 0u);
  }
}

TEST(ProcessorShare, TheNextTurnGoesToTheLeastLeftThenToTheFirstToAsk) {
  struct Case {
    std::vector<std::uint64_t> arrivals;  // what each waiter has left, in the order they ask
    std::vector<int> served;              // the waiters (by arrival) in the order they get turns
  };
  const Case cases[] = {
      {{5, 1, 3, 1}, {1, 3, 2, 0}},
      {{7, 7, 7}, {0, 1, 2}},
      {{1u << 30, 0}, {1, 0}},
  };
  for (const Case& test : cases) {
    ProcessorShare share(1);
    std::vector<int> served;
    std::mutex served_mutex;
    std::vector<std::thread> waiters;
    {
      auto held = share.Take(0);
      for (std::size_t i = 0; i < test.arrivals.size(); ++i) {
        waiters.emplace_back([&, i] {
          auto turn = share.Take(test.arrivals[i]);
          // The turn is declared before this lock and so outlives it. With one slot, the next
          // waiter cannot record itself before this one has.
          std::lock_guard lock(served_mutex);
          served.push_back(static_cast<int>(i));
        });
        // Letting each thread queue before the next starts fixes the arrival order. With 5, 1, 3,
        // 1 left, the two 1s go first as they came, then 3, then 5: waiters 1, 3, 2, 0.
        ASSERT_TRUE(Eventually([&] { return share.waiting() == i + 1; }));
      }
    }
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(served, test.served);
  }
}

TEST(ProcessorShare, ManyThreadsTakingTurnsNeverExceedTheSlots) {
  ProcessorShare share(2);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto turn = share.Take(static_cast<std::uint64_t>((t * 7 + i) % 5));
        int now = ++inside;
        // A failed exchange reloads seen, so the loop ends once most is at least now.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most, 2);
  EXPECT_EQ(share.waiting(), 0u);
}

}  // namespace
}  // namespace orvalink::hub
