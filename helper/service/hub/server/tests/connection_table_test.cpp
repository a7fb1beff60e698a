#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pure/byte_budget.h"
#include "pure/shared_text.h"
#include "server/connection_table.h"

namespace orvalink::hub {
namespace {

// A table of three, whose connections record when they are told to go.
struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<ConnectionTable> table = ConnectionTable::Make(3);
  std::vector<std::string> evicted;

  std::shared_ptr<ConnectionTicket> Admit(const std::string& name) {
    auto ticket = table->Admit();
    if (ticket) {
      ticket->executor = io.get_executor();
      ticket->on_evict = [this, name] { evicted.push_back(name); };
    }
    return ticket;
  }
};

TEST(ConnectionTable, TheQuietestIdleConnectionMakesRoom) {
  struct Case {
    const char* what;
    void (*before_fourth)(ConnectionTicket& a, ConnectionTicket& b, ConnectionTicket& c);
    std::vector<std::string> evicted;
  };
  const Case cases[] = {
      {"the oldest goes", [](ConnectionTicket&, ConnectionTicket&, ConnectionTicket&) {}, {"a"}},
      {"a request answered makes a connection the newest",
       [](ConnectionTicket& a, ConnectionTicket&, ConnectionTicket&) { a.Touch(); },
       {"b"}},
      {"a connection whose request is routed stays",
       [](ConnectionTicket& a, ConnectionTicket& b, ConnectionTicket&) { a.Busy(), b.Busy(); },
       {"c"}},
      {"once done, it is the newest",
       [](ConnectionTicket& a, ConnectionTicket&, ConnectionTicket&) { a.Busy(), a.Done(); },
       {"b"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto a = f.Admit("a"), b = f.Admit("b"), third = f.Admit("c");
    c.before_fourth(*a, *b, *third);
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
  a->Busy(), b->Busy(), c->Busy();
  EXPECT_FALSE(f.table->Admit());
  c->Done();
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

// A table under a budget of 1000 granules (tight past 500, overfull past 750) whose evictions are
// recorded by name. Each connection holds its allowance free.
constexpr std::size_t G = kBudgetGranule;
struct BudgetedTable {
  boost::asio::io_context io;
  ByteBudget budget{1000 * G};
  std::shared_ptr<ConnectionTable> table;
  std::vector<std::string> evicted;
  std::vector<std::shared_ptr<ConnectionTicket>> tickets;

  explicit BudgetedTable(std::size_t limit) : table(ConnectionTable::Make(limit, budget)) {}
  // Admits `name` holding its allowance and `past_allowance` granules more.
  std::shared_ptr<ConnectionTicket> Admit(const std::string& name, std::size_t past_allowance) {
    auto ticket = table->Admit();
    ticket->executor = io.get_executor();
    ticket->on_evict = [this, name] { evicted.push_back(name); };
    EXPECT_TRUE(ticket->account().TryCharge(kConnectionAllowance + past_allowance * G));
    tickets.push_back(ticket);
    return ticket;
  }
};

TEST(ConnectionTable, AnOverfullBudgetShedsTheHeaviestConnectionsBusyOrNot) {
  BudgetedTable f(10);
  auto& [io, budget, table, evicted, tickets] = f;
  f.Admit("small", 50);
  f.Admit("big", 300)->Busy();  // a start in flight is shed all the same
  f.Admit("middle", 200);
  f.Admit("sharing", 0)->account().Weigh(150 * G);  // weighs, though the budget does not count it
  table->ShedIfOverfull();
  io.run();
  EXPECT_TRUE(evicted.empty()) << "shed while the budget was not overfull (550 of 1000)";

  f.Admit("last", 260);  // 810: shed until back at 500, the greatest holding class first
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
  tickets[1].reset();  // "big" ends, with what it held
  tickets[4].reset();
  EXPECT_EQ(budget.held(), 250 * G);
  tickets.clear();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ConnectionTable, AmongSmallHoldersAnOverfullBudgetShedsThoseNeverAnsweredFirst) {
  // A flood of idle connections, each holding a little, fills the budget beside one heavy holder
  // and an application whose connection holds a little more than each of them, and has waited
  // longest since its last request.
  BudgetedTable f(100);
  auto& [io, budget, table, evicted, tickets] = f;
  f.Admit("application", 12)->Touch();  // a request of it was answered
  for (int i = 0; i < 70; ++i) f.Admit("idle " + std::to_string(i), 10);
  f.Admit("heavy", 100);  // 812 of 1000: shed until back at 500
  ASSERT_LE(16 * G, kSmallHolding) << "the idle ones and the application must be small holders";
  table->ShedIfOverfull();
  io.run();
  std::vector<std::string> expected{"heavy"};
  for (int i = 0; i < 22; ++i) expected.push_back("idle " + std::to_string(i));
  EXPECT_EQ(evicted, expected);
}

TEST(ConnectionTable, AmongSmallHoldersOneAnsweredLastGoesLastThoughOthersHaveRequestsInFlight) {
  // Callers that each got a ping answered and then keep a start queued, holding a little more
  // than the application, whose pings are answered now and then and which is quiet between them.
  BudgetedTable f(1000);
  auto& [io, budget, table, evicted, tickets] = f;
  auto application = f.Admit("application", 2);
  for (int i = 0; i < 200; ++i) {
    auto starter = f.Admit("starter " + std::to_string(i), 4);
    starter->Touch();
    starter->Busy();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later millisecond
  application->Touch();
  f.Admit("idle", 2);  // 804 of 1000 granules: shed until back at 500
  table->ShedIfOverfull();
  io.run();
  ASSERT_FALSE(evicted.empty());
  EXPECT_EQ(evicted.front(), "idle") << "one never answered goes first";
  EXPECT_EQ(std::count(evicted.begin(), evicted.end(), "application"), 0)
      << "the application went while callers as small and quieter stayed";
  EXPECT_EQ(evicted.size(), 1 + 76u) << "the idle one, then starters of 4 granules each until 304 had gone";
}

TEST(ConnectionTable, ReadersOfOneSnapshotAreShedOnlyWhenTogetherTheyGiveItBack) {
  // Two connections send one log snapshot of 700 granules; another holds 100 of its own.
  for (const bool log_keeps_it : {true, false}) {
    BudgetedTable f(10);
    auto& [io, budget, table, evicted, tickets] = f;
    budget.ForceCharge(700 * G);
    SharedText snapshot = SharedText::Charged(std::string(700 * G, 'x'), budget);
    SharedText reply_1 = snapshot, reply_2 = snapshot;  // what the replies send from
    auto weight_1 = f.Admit("reader 1", 0)->Weigh(reply_1);
    auto weight_2 = f.Admit("reader 2", 0)->Weigh(reply_2);
    f.Admit("stalled", 100);  // 800 of 1000: shed until back at 500
    if (!log_keeps_it) snapshot = {};
    table->ShedIfOverfull();
    io.run();
    if (log_keeps_it) {
      EXPECT_EQ(evicted, std::vector<std::string>{"stalled"}) << "shedding the readers would give nothing back";
    } else {
      EXPECT_EQ(evicted, (std::vector<std::string>{"reader 1", "reader 2"})) << "the snapshot goes with both";
    }
  }
}

}  // namespace
}  // namespace orvalink::hub
