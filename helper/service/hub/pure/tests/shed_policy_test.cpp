#include "pure/shed_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalink::hub {
namespace {

constexpr std::size_t K = 1024;

TEST(ShedPolicy, HoldingsCountAsEqualWithinTheSmallHoldingAndEachFurtherOne) {
  struct Case {
    std::size_t holds, holding_class;
  };
  const Case cases[] = {
      {0, 0}, {1, 0}, {kSmallHolding, 0}, {kSmallHolding + 1, 1}, {128 * K, 1}, {128 * K + 1, 2}, {1024 * K, 15},
  };
  for (const Case& c : cases) EXPECT_EQ(HoldingClass(c.holds), c.holding_class) << c.holds;
}

// Holders by name, and whom ChooseToShed picks of them, in order.
struct Named {
  std::string name;
  Holder holder;
};

std::vector<std::string> Shed(const std::vector<Named>& named, const BudgetState& budget,
                              const std::vector<SharedHolding>& shared = {}) {
  std::vector<Holder> holders;
  for (const Named& n : named) holders.push_back(n.holder);
  std::vector<std::string> shed;
  for (std::size_t chosen : ChooseToShed(holders, shared, budget)) shed.push_back(named[chosen].name);
  return shed;
}

// Holders, the budget, and whom ChooseToShed picks of them, in order.
struct Case {
  const char* what;
  std::vector<Named> holders;
  BudgetState budget;
  std::vector<std::string> shed;
};

// A budget of 1 MiB: tight past 512 KiB, overfull past 768 KiB.
BudgetState At(std::size_t held) { return {held, 512 * K, 768 * K}; }

// A holder shed before and not gone yet.
Holder ShedBefore(std::size_t holds, std::vector<Sending> sends = {}) { return {holds, true, 0, true, sends}; }

TEST(ShedPolicy, ShedsTheBiggestHoldersThenTheNeverAnsweredThenTheNewestAnsweredUntilBackAtTheTightMark) {
  // One small request at a time, answered, on a connection kept open since early on.
  const Holder application{8 * K, true, 10, false, {}};
  const Case cases[] = {
      {"not past the overfull mark",
       {{"big", {600 * K, false, 0, false, {}}}, {"application", application}},
       At(768 * K),
       {}},
      {"the greatest first, until back at the tight mark",
       {{"small", {40 * K, true, 0, false, {}}},
        {"big", {300 * K, true, 50, false, {}}},
        {"middle", {200 * K, false, 0, false, {}}},
        {"application", application}},
       At(900 * K),
       {"big", "middle"}},
      {"a start in flight is no shield: a queued start holds its caller for as long as it likes",
       {{"starter", {20 * K, true, 11, false, {}}}, {"application", application}},
       At(800 * K),
       {"starter", "application"}},
      {"among equals, the never answered first, the oldest of them first; then the answered, the newest first",
       {{"application", application},
        {"answered, came before it", {8 * K, true, 5, false, {}}},
        {"idle 2", {8 * K, false, 20, false, {}}},
        {"idle 1", {8 * K, false, 1, false, {}}},
        {"a little heavier, came after it", {12 * K, true, 200, false, {}}}},
       At(800 * K),
       {"idle 1", "idle 2", "a little heavier, came after it", "application", "answered, came before it"}},
      {"callers answered after the application go before it, however long it has been quiet",
       {{"application", application},
        {"later 1", {8 * K, true, 11, false, {}}},
        {"later 2", {8 * K, true, 12, false, {}}},
        {"shed before", ShedBefore(256 * K)}},
       At(780 * K),
       {"later 2", "later 1"}},
      {"the application goes after every one that holds more, whenever that one came",
       {{"application", {8 * K, true, 0, false, {}}}, {"bigger", {300 * K, true, 1000, false, {}}}},
       At(769 * K),
       {"bigger"}},
      {"what those shed before still hold counts: nobody more",
       {{"shed before", ShedBefore(300 * K)}, {"big", {300 * K, false, 0, false, {}}}},
       At(800 * K),
       {}},
      {"and the rest is shed",
       {{"shed before", ShedBefore(280 * K)},
        {"big", {300 * K, false, 0, false, {}}},
        {"small", {8 * K, false, 0, false, {}}}},
       At(800 * K),
       {"big"}},
      {"a holder of nothing gives nothing back",
       {{"nothing", {0, false, 0, false, {}}}, {"application", application}},
       At(800 * K),
       {"application"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Shed(c.holders, c.budget), c.shed) << c.what;
}

TEST(ShedPolicy, ASharedTextCountsAsGivenBackOnlyWithTheLastOfItsOwners) {
  // Texts that replies send: an old log snapshot that three readers share, the newest one that
  // the log keeps beside its three readers, and one that an HTTP/2 connection sends on three
  // streams; and an old snapshot that two readers share.
  const std::vector<SharedHolding> shared{{300 * K, 3, {}}, {6144 * K, 4, {}}, {200 * K, 3, {}}, {300 * K, 2, {}}};
  auto reader = [](std::size_t text, std::uint64_t admitted) { return Holder{8 * K, true, admitted, false, {text}}; };
  const Case cases[] = {
      {"an old snapshot goes back once all its readers have gone, and is counted once",
       {{"idle", {8 * K, false, 0, false, {}}},
        {"reader 1", reader(0, 1)},
        {"reader 2", reader(0, 2)},
        {"reader 3", reader(0, 3)}},
       At(800 * K),
       {"reader 3", "reader 2", "reader 1"}},
      {"the snapshot the log keeps weighs nothing on its readers: shedding them would not give it back",
       {{"reader 1", reader(1, 1)},
        {"reader 2", reader(1, 2)},
        {"reader 3", reader(1, 3)},
        {"stalled body", {300 * K, true, 50, false, {}}}},
       At(769 * K),
       {"stalled body"}},
      {"a text that one connection sends on three streams is its own",
       {{"other", {100 * K, false, 0, false, {}}}, {"three streams", {8 * K, true, 10, false, {2, 2, 2}}}},
       At(769 * K),
       {"three streams", "other"}},
      {"a reader shed before gives back only its own while the other reader sends the snapshot",
       {{"other", {100 * K, false, 0, false, {}}}, {"reader 1", ShedBefore(8 * K, {3})}, {"reader 2", reader(3, 2)}},
       At(800 * K),
       {"reader 2"}},
      {"readers that were all shed before give the snapshot back: nobody more",
       {{"other", {100 * K, false, 0, false, {}}},
        {"reader 1", ShedBefore(8 * K, {3})},
        {"reader 2", ShedBefore(8 * K, {3})}},
       At(800 * K),
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Shed(c.holders, c.budget, shared), c.shed) << c.what;
}

TEST(ShedPolicy, ASnapshotsEntriesWeighOnItsReadersOnlyOnceTheyHaveMadeWayInTheLog) {
  // Entries of 300 KiB: `kept` is still in the log (which owns it beside the two snapshots that
  // hold it); `gone 1` made way and two snapshots hold it; `gone 2` made way and one holds it.
  // Snapshots: the application's, fresh (the log's entries only); `old`, with both entries that
  // made way; `older`, with one of them; and the log's newest, which it keeps for readers to come.
  enum Text : std::size_t { kKept, kGone1, kGone2, kFresh, kOld, kOlder, kNewest, kBehindNewest };
  const std::vector<SharedHolding> shared{
      {300 * K, 3, {}},                     // kept: the log, fresh, old
      {300 * K, 2, {}},                     // gone 1: old, older
      {300 * K, 1, {}},                     // gone 2: old
      {2 * K, 1, {kKept}},                  // fresh: the application's reply
      {2 * K, 1, {kGone2, kGone1, kKept}},  // old, oldest first: one reader
      {2 * K, 1, {kGone1}},                 // older: one reader
      {2 * K, 2, {kBehindNewest}},          // newest: a reader and the log
      {300 * K, 1, {}},                     // an entry that only the newest holds
  };
  const Holder application{8 * K, true, 10, false, {kFresh}};
  auto reader = [](std::size_t text, std::uint64_t admitted) { return Holder{8 * K, true, admitted, false, {text}}; };
  const Case cases[] = {
      {"the application reading a fresh snapshot of a log that changes goes after the readers of old ones",
       {{"application", application}, {"old reader", reader(kOld, 1)}, {"older reader", reader(kOlder, 2)}},
       At(900 * K),
       {"old reader", "older reader"}},
      {"an entry that two snapshots hold goes back with the last of their readers",
       {{"application", application}, {"old reader", reader(kOld, 1)}, {"older reader", reader(kOlder, 2)}},
       At(800 * K),
       {"old reader"}},
      {"what the log's newest snapshot holds weighs nothing on its reader",
       {{"application", application},
        {"newest reader", reader(kNewest, 1)},
        {"stalled body", {300 * K, true, 50, false, {}}}},
       At(769 * K),
       {"stalled body"}},
      {"a reader that has taken the entries that made way weighs nothing of them, yet gives them back when shed",
       {{"old reader, has taken two parts", {8 * K, true, 20, false, {{kOld, 2}}}},
        {"older reader", reader(kOlder, 2)},
        {"application", application}},
       At(900 * K),
       {"older reader", "old reader, has taken two parts"}},
      {"one that has taken them all weighs only its own",
       {{"old reader, has taken all", {8 * K, true, 1, false, {{kOld, 3}}}},
        {"stalled body", {300 * K, true, 50, false, {}}}},
       At(769 * K),
       {"stalled body"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Shed(c.holders, c.budget, shared), c.shed) << c.what;
}

}  // namespace
}  // namespace orvalink::hub
