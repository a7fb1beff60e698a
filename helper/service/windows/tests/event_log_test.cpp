/*
 * Feeds one RepeatLimiter a table of event ids and times and checks which of them it lets through;
 * time is passed in as an argument, so nothing has to sleep.
 */
#include <gtest/gtest.h>

#include "event_log.h"

namespace orvalink::service {
namespace {

using std::chrono::seconds;

TEST(RepeatLimiter, AnEventOfOneKindPassesAtMostOncePerInterval) {
  const RepeatLimiter::Clock::time_point start{};
  struct Case {
    DWORD id;
    RepeatLimiter::Clock::duration after_start;
    bool allowed;
    const char* why;
  };
  const Case cases[] = {
      {3, seconds(0), true, "the first of its kind"},
      {3, seconds(1), false, "a repeat within the minute"},
      {4, seconds(1), true, "another kind is counted apart"},
      {3, seconds(59), false, "still within the minute"},
      {3, seconds(60), true, "a minute after the last one let through"},
      {3, seconds(61), false, "the minute starts again from there"},
      {4, seconds(30), false, "the other kind's minute is its own"},
      {4, seconds(61), true, "and ends on its own"},
  };
  // One limiter serves all the rows, so their order matters: id 3 passes at 60 s, which restarts
  // its minute and makes 61 s a repeat, while id 4 at 61 s is exactly 60 s after its own pass at 1
  // s.
  RepeatLimiter limiter(seconds(60));
  for (const Case& c : cases) {
    EXPECT_EQ(limiter.Allow(c.id, start + c.after_start), c.allowed) << c.why;
  }
}

}  // namespace
}  // namespace orvalink::service
