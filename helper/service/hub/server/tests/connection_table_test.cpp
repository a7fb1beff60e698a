#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "pure/byte_budget.h"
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

  f.Admit("last", 260);  // 810: shed until back at 500, heaviest first
  table->ShedIfOverfull();
  io.restart();
  io.run();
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

}  // namespace
}  // namespace orvalink::hub
