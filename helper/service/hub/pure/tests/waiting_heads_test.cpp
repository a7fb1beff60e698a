#include "pure/waiting_heads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace orvalink::hub {
namespace {

struct Head {
  std::int32_t stream;
  bool waits_for_the_core;
};

TEST(WaitingHeads, RoutesInOrderWhatTheConnectionsBoundsAllow) {
  using Room = WaitingHeads::Room;
  const Room any{true, true}, lanes_full{true, false}, replies_full{false, true};
  struct Case {
    const char* what;
    std::vector<Head> heads;
    std::set<std::int32_t> closed;
    Room room;
    std::vector<std::int32_t> routed;  // taken while `room` lasts
  };
  const Case cases[] = {
      {"in the order they came", {{1, false}, {3, true}, {5, false}}, {}, any, {1, 3, 5}},
      {"with the lanes full, starts and stops wait and the rest pass them",
       {{1, true}, {3, false}, {5, true}, {7, false}},
       {},
       lanes_full,
       {3, 7}},
      {"with the replies past their bound, nothing", {{1, false}, {3, true}}, {}, replies_full, {}},
      {"heads of streams reset meanwhile are forgotten", {{1, false}, {3, false}, {5, true}}, {3}, any, {1, 5}},
      {"none waiting", {}, {}, any, {}},
  };
  for (const Case& c : cases) {
    WaitingHeads heads;
    for (const Head& head : c.heads) heads.Add(head.stream, head.waits_for_the_core);
    auto open = [&](std::int32_t stream) { return !c.closed.contains(stream); };
    std::vector<std::int32_t> routed;
    while (auto next = heads.TakeNext(c.room, open)) routed.push_back(*next);
    EXPECT_EQ(routed, c.routed) << c.what;
    EXPECT_FALSE(heads.AnyFits(c.room, open)) << c.what;
  }
}

TEST(WaitingHeads, StartsThatWaitedForTheLanesKeepTheirOrderOnceThereIsRoom) {
  WaitingHeads heads;
  auto open = [](std::int32_t) { return true; };
  heads.Add(1, true);
  heads.Add(3, false);
  heads.Add(5, true);
  EXPECT_EQ(heads.TakeNext({true, false}, open), 3);
  EXPECT_FALSE(heads.AnyFits({true, false}, open));
  EXPECT_TRUE(heads.AnyFits({true, true}, open));
  EXPECT_EQ(heads.TakeNext({true, true}, open), 1);
  EXPECT_EQ(heads.TakeNext({true, true}, open), 5);
  EXPECT_EQ(heads.TakeNext({true, true}, open), std::nullopt);
}

}  // namespace
}  // namespace orvalink::hub
