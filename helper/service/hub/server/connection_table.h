#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pure/route_table.h"
#include "pure/byte_budget.h"
#include "pure/shared_text.h"
#include "pure/shed_policy.h"

namespace orvalink::hub {

// The control server keeps at most this many connections open: above what one application and
// the benchmarks need, below what the Wine server can hold (a flood of idle connections past
// about 19,900 left it without descriptors and the service deaf).
inline constexpr std::size_t kMaxConnections = 12000;

// What a connection costs the process beside what it reads, keeps and sends (the socket's state,
// our task and its ticket), charged to its account while it is open: everything a connection
// costs is in the budget, so however many are open, the working set stays within the budget and
// the heap's slack. Under Wine the rest of an idle connection costs about 3.5 KB.
inline constexpr std::size_t kConnectionBase = 4096;

class ConnectionTable;

// A reply that a connection sends (ConnectionTicket::Weigh).
struct WeighedReply {
  explicit WeighedReply(SharedText::Weak weak) : body(std::move(weak)) {}
  SharedText::Weak body;
  std::atomic<std::size_t> taken{0};  // bytes of it that the client has taken
};

// One open connection's place in the table, from accept until its task ends. A connection is
// quiet unless a request of it is being routed; among the quiet ones, the one that has waited
// longest since its last request (or since it was accepted) is the first to go.
class ConnectionTicket : public std::enable_shared_from_this<ConnectionTicket> {
 public:
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;
  ~ConnectionTicket();

  // What the connection holds on its caller's behalf (see ByteBudget).
  BudgetAccount& account() { return account_; }
  // The account, kept alive with the ticket for as long as the pointer lives.
  std::shared_ptr<BudgetAccount> shared_account() { return {shared_from_this(), &account_}; }
  // The connection's place in the order of admission: a later connection has a higher one.
  std::uint64_t serial() const { return serial_; }
  static std::uint64_t LastSerial() { return last_serial_.load(); }
  // Whom the lanes count its starts and stops for: the connection, with its standing at each
  // lane for as long as it is open.
  LaneCallers lane_callers() {
    return {{shared_from_this(), &lane_standings_[0]}, {shared_from_this(), &lane_standings_[1]}};
  }

 private:
  // What a connection does about overload, it does through its guard.
  friend class ConnectionTable;
  friend class ConnectionGuard;
  ConnectionTicket(std::shared_ptr<ConnectionTable> table, ByteBudget& budget);

  // A request is being routed (nested calls count), and when it is done. Done also counts as
  // activity: the connection goes to the back of the quiet ones.
  void Busy();
  void Done();
  // A request was answered: the connection goes to the back of the quiet ones, and is one that
  // has been answered (see ShedIfOverfull). Taken at most once a second per connection, so that
  // answering a request never contends for the table: the order among the quiet ones is kept to
  // the second.
  void Touch();

  // A reply's body weighs on its connection for as long as this lives, while the connection
  // sends it: when the budget is overfull, as what shedding the connection gives back (its part
  // of a shared text, which goes back only with the last of its owners: ChooseToShed). Made and
  // destroyed on the connection's executor.
  class ReplyWeight {
   public:
    ReplyWeight() = default;
    ReplyWeight(ReplyWeight&& other) noexcept { *this = std::move(other); }
    ReplyWeight& operator=(ReplyWeight&& other) noexcept;
    ~ReplyWeight() { Reset(); }
    void Reset() noexcept;
    // The client has taken `bytes` of the reply: what it has taken weighs no more on it.
    void Taken(std::size_t bytes) noexcept {
      if (ticket_) place_->taken.store(bytes, std::memory_order_relaxed);
    }

   private:
    friend class ConnectionTicket;
    ConnectionTicket* ticket_ = nullptr;
    std::list<WeighedReply>::iterator place_;
  };
  ReplyWeight Weigh(const SharedText& body);

  // Sheds the biggest holders when the budget is overfull (ConnectionTable::ShedIfOverfull):
  // one atomic load when it is not.
  void MakeRoom();
  // Where the connection runs, and what ends it when the table makes room: set and cleared by
  // its guard on that executor, and called there.
  boost::asio::any_io_executor executor;
  std::function<void()> on_evict;

  std::vector<Sending> WeighedReplies(std::vector<SharedHolding>& shared,
                                      std::map<const void*, std::size_t>& index) const;

  static inline std::atomic<std::uint64_t> last_serial_{0};
  const std::uint64_t serial_ = ++last_serial_;

  std::shared_ptr<ConnectionTable> table_;
  BudgetAccount account_;
  LaneStanding lane_standings_[2];  // at the start and refusal lanes
  bool shed_ = false;
  std::list<ConnectionTicket*>::iterator place_;
  unsigned busy_ = 0;
  bool answered_ = false;                    // Touch has been called: a request of it has been answered
  std::atomic<std::int64_t> touched_ms_{0};  // when Touch last took its place among the quiet ones
  bool in_table_ = false;                    // false before admission and once evicted
  mutable std::mutex replies_mutex_;         // the replies are looked at by whoever sheds
  std::list<WeighedReply> replies_;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  // The table sheds for `budget` (ByteBudget::ShedWith) while it lives.
  static std::shared_ptr<ConnectionTable> Make(std::size_t limit, ByteBudget& budget = HeldBytes());

  // A place for a new connection, made by evicting the quietest connection when the table is
  // full; nothing when every connection is busy, and the new one should be closed.
  std::shared_ptr<ConnectionTicket> Admit();

  std::size_t open() const;

  // When the budget is past its overfull mark, ends the connections that ChooseToShed picks,
  // counting those that are already ending. One caller sheds at a time; the others go on.
  void ShedIfOverfull();

 private:
  friend class ConnectionTicket;
  ConnectionTable(std::size_t limit, ByteBudget& budget) : limit_(limit), budget_(budget) {}
  static void Evict(std::shared_ptr<ConnectionTicket> victim);

  const std::size_t limit_;
  ByteBudget& budget_;
  mutable std::mutex mutex_;
  // Each ticket is in one of the lists while it lives and has not been evicted; it takes itself
  // out when it goes.
  std::list<ConnectionTicket*> quiet_;  // the quietest first
  std::list<ConnectionTicket*> busy_;
};

}  // namespace orvalink::hub
