#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pure/byte_budget.h"
#include "pure/shared_text.h"
#include "server/connection_guard.h"
#include "server/connection_table.h"

namespace orvalink::hub {
namespace {

using Guard = std::unique_ptr<ConnectionGuard>;
using Routes = std::vector<ConnectionGuard::Routing>;

// A guard for a connection of `table` that records its name in `evicted` when told to go;
// nothing when the table refuses it.
Guard Admit(ConnectionTable& table, boost::asio::io_context& io, std::vector<std::string>& evicted,
            const std::string& name) {
  auto ticket = table.Admit();
  if (!ticket) return nullptr;
  auto guard = std::make_unique<ConnectionGuard>(std::move(ticket), io.get_executor());
  guard->EndsBy([&evicted, name] { evicted.push_back(name); });
  return guard;
}

// A table of three, whose connections record when they are told to go.
struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<ConnectionTable> table = ConnectionTable::Make(3);
  std::vector<std::string> evicted;

  Guard Admit(const std::string& name) { return hub::Admit(*table, io, evicted, name); }
};

TEST(ConnectionTable, TheQuietestIdleConnectionMakesRoom) {
  struct Case {
    const char* what;
    Routes (*before_fourth)(ConnectionGuard& a, ConnectionGuard& b, ConnectionGuard& c);
    std::vector<std::string> evicted;
  };
  const Case cases[] = {
      {"the oldest goes", [](ConnectionGuard&, ConnectionGuard&, ConnectionGuard&) { return Routes{}; }, {"a"}},
      {"a request answered makes a connection the newest",
       [](ConnectionGuard& a, ConnectionGuard&, ConnectionGuard&) {
         a.Answered();
         return Routes{};
       },
       {"b"}},
      {"a connection whose request is routed stays",
       [](ConnectionGuard& a, ConnectionGuard& b, ConnectionGuard&) {
         Routes routes;
         routes.push_back(a.Route());
         routes.push_back(b.Route());
         return routes;
       },
       {"c"}},
      {"once routed, it is the newest",
       [](ConnectionGuard& a, ConnectionGuard&, ConnectionGuard&) {
         a.Route();
         return Routes{};
       },
       {"b"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto a = f.Admit("a"), b = f.Admit("b"), third = f.Admit("c");
    const Routes routes = c.before_fourth(*a, *b, *third);
    auto fourth = f.Admit("d");
    ASSERT_TRUE(fourth) << c.what;
    f.io.run();
    EXPECT_EQ(f.evicted, c.evicted) << c.what;
    EXPECT_EQ(f.table->open(), 3u) << c.what;
  }
}

TEST(ConnectionTable, WhenEveryConnectionIsBusyTheNewOneIsRefused) {
  Fixture f;
  auto a = f.Admit("a"), b = f.Admit("b"), c = f.Admit("c");
  auto routing_a = a->Route(), routing_b = b->Route(), routing_c = c->Route();
  EXPECT_FALSE(f.table->Admit());
  routing_c.Reset();
  EXPECT_TRUE(f.Admit("d"));
  f.io.run();
  EXPECT_EQ(f.evicted, std::vector<std::string>{"c"});
}

TEST(ConnectionTable, ConnectionsThatEndLeaveTheirPlace) {
  Fixture f;
  auto a = f.Admit("a"), b = f.Admit("b"), c = f.Admit("c");
  b.reset();  // ended by its client
  EXPECT_EQ(f.table->open(), 2u);
  auto d = f.Admit("d");
  f.io.run();
  EXPECT_TRUE(f.evicted.empty()) << "a connection was closed although there was room";
  // An evicted connection that ends afterwards does not count twice.
  auto e = f.Admit("e");
  f.io.restart();
  f.io.run();
  EXPECT_EQ(f.evicted, std::vector<std::string>{"a"});
  a.reset();
  EXPECT_EQ(f.table->open(), 3u);
}

// A table under a budget of 1000 units of a connection's base (tight past 500, overfull past 750)
// whose evictions are recorded by name. Each connection holds its base (a unit) beside what it is
// given.
constexpr std::size_t G = kConnectionBase;
struct BudgetedTable {
  boost::asio::io_context io;
  ByteBudget budget{1000 * G};
  std::shared_ptr<ConnectionTable> table;
  std::vector<std::string> evicted;
  std::vector<Guard> guards;

  explicit BudgetedTable(std::size_t limit) : table(ConnectionTable::Make(limit, budget)) {}
  // Admits `name` holding its base and `units` more.
  ConnectionGuard& Admit(const std::string& name, std::size_t units) {
    guards.push_back(hub::Admit(*table, io, evicted, name));
    EXPECT_TRUE(guards.back()->account().TryCharge(units * G));
    return *guards.back();
  }
};

TEST(ConnectionTable, WhatIsChargedOutsideAnyConnectionShedsThroughTheBudget) {
  BudgetedTable f(10);
  auto& [io, budget, table, evicted, guards] = f;
  f.Admit("reader", 300);
  f.Admit("idle", 0);
  budget.ForceCharge(460 * G);  // a log entry that the reader's reply keeps, say: 762 of 1000
  budget.ShedIfOverfull();
  io.run();
  EXPECT_EQ(evicted, std::vector<std::string>{"reader"});
  budget.Release(460 * G);
}

TEST(ConnectionTable, AnOverfullBudgetShedsTheHeaviestConnectionsBusyOrNot) {
  BudgetedTable f(10);
  auto& [io, budget, table, evicted, guards] = f;
  f.Admit("small", 50);
  auto routing = f.Admit("big", 300).Route();  // a start in flight is shed all the same
  f.Admit("middle", 200);
  f.Admit("idle", 0);
  table->ShedIfOverfull();
  io.run();
  EXPECT_TRUE(evicted.empty()) << "shed while the budget was not overfull (554 of 1000)";

  f.Admit("last", 260);  // 815: shed until back at 500, the greatest holding class first
  table->ShedIfOverfull();
  io.restart();
  io.run();
  std::sort(evicted.begin(), evicted.end());
  EXPECT_EQ(evicted, (std::vector<std::string>{"big", "last"}));

  // Those being shed count as gone: asking again while they end sheds nobody more.
  table->ShedIfOverfull();
  io.restart();
  io.run();
  EXPECT_EQ(evicted.size(), 2u);
  routing.Reset();
  guards[1].reset();  // "big" ends, with what it held
  guards[4].reset();
  EXPECT_EQ(budget.held(), 253 * G);
  guards.clear();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ConnectionTable, AmongSmallHoldersAnOverfullBudgetShedsThoseNeverAnsweredFirst) {
  // A flood of idle connections, each holding a little, fills the budget beside one heavy holder
  // and an application whose connection holds a little more than each of them, and came first.
  BudgetedTable f(100);
  auto& [io, budget, table, evicted, guards] = f;
  f.Admit("application", 12).Answered();  // a request of it was answered
  for (int i = 0; i < 70; ++i) f.Admit("idle " + std::to_string(i), 10);
  f.Admit("heavy", 100);  // 884 of 1000: shed until back at 500
  ASSERT_LE(16 * G, kSmallHolding) << "the idle ones and the application must be small holders";
  table->ShedIfOverfull();
  io.run();
  std::vector<std::string> expected{"heavy"};
  for (int i = 0; i < 26; ++i) expected.push_back("idle " + std::to_string(i));  // the oldest first
  EXPECT_EQ(evicted, expected);
}

TEST(ConnectionTable, AmongSmallHoldersTheApplicationGoesLastThoughOthersWereAnsweredSinceAndHaveRequestsInFlight) {
  // The application's connection came first and was answered; then callers each got a ping
  // answered and keep a start queued, holding a little more than it.
  BudgetedTable f(1000);
  auto& [io, budget, table, evicted, guards] = f;
  f.Admit("application", 2).Answered();
  Routes queued_starts;
  for (int i = 0; i < 200; ++i) {
    ConnectionGuard& starter = f.Admit("starter " + std::to_string(i), 3);
    starter.Answered();
    queued_starts.push_back(starter.Route());
  }
  f.Admit("idle", 2);  // 806 of 1000 units: shed until back at 500
  table->ShedIfOverfull();
  io.run();
  ASSERT_FALSE(evicted.empty());
  EXPECT_EQ(evicted.front(), "idle") << "one never answered goes first";
  EXPECT_EQ(evicted[1], "starter 199") << "then the newest";
  EXPECT_EQ(std::count(evicted.begin(), evicted.end(), "application"), 0)
      << "the application went while callers as small that came after it stayed";
  EXPECT_EQ(evicted.size(), 1 + 76u) << "the idle one, then starters of 4 units each until 303 had gone";
}

TEST(ConnectionTable, ReadersOfOneSnapshotAreShedOnlyWhenTogetherTheyGiveItBack) {
  // Two connections send one log snapshot of 700 units; another holds 100 of its own.
  for (const bool log_keeps_it : {true, false}) {
    BudgetedTable f(10);
    auto& [io, budget, table, evicted, guards] = f;
    SharedText snapshot = SharedText::Charged(std::pmr::string(700 * G, 'x'), budget);
    SharedText reply_1 = snapshot, reply_2 = snapshot;  // what the replies send from
    auto weight_1 = f.Admit("reader 1", 0).Weigh(reply_1);
    auto weight_2 = f.Admit("reader 2", 0).Weigh(reply_2);
    f.Admit("stalled", 100);  // 803 of 1000: shed until back at 500
    if (!log_keeps_it) snapshot = {};
    table->ShedIfOverfull();
    io.run();
    if (log_keeps_it) {
      EXPECT_EQ(evicted, (std::vector<std::string>{"stalled", "reader 1", "reader 2"}))
          << "shedding the readers gives back only their own, so they go last";
    } else {
      EXPECT_EQ(evicted, (std::vector<std::string>{"reader 1", "reader 2"})) << "the snapshot goes with both";
    }
  }
}

}  // namespace
}  // namespace orvalink::hub
