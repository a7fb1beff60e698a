#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace orvalink::hub {

// The control server keeps at most this many connections open: above what one application and
// the benchmarks need, below what the Wine server can hold (a flood of idle connections past
// about 19,900 left it without descriptors and the service deaf).
inline constexpr std::size_t kMaxConnections = 12000;

class ConnectionTable;

// One open connection's place in the table, from accept until its task ends. A connection is
// quiet unless a request of it is being routed; among the quiet ones, the one that has waited
// longest since its last request (or since it was accepted) is the first to go.
class ConnectionTicket : public std::enable_shared_from_this<ConnectionTicket> {
 public:
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;
  ~ConnectionTicket();

  // A request is being routed (nested calls count), and when it is done. Done also counts as
  // activity: the connection goes to the back of the quiet ones.
  void Busy();
  void Done();
  // A request was answered at once: the connection goes to the back of the quiet ones. Taken
  // at most once a second per connection, so that answering a request never contends for the
  // table: the order among the quiet ones is kept to the second.
  void Touch();

  // Where the connection runs, and what ends it when the table makes room: set and cleared by
  // the connection's owner on that executor, and called there.
  boost::asio::any_io_executor executor;
  std::function<void()> on_evict;

 private:
  friend class ConnectionTable;
  explicit ConnectionTicket(std::shared_ptr<ConnectionTable> table) : table_(std::move(table)) {}

  std::shared_ptr<ConnectionTable> table_;
  std::list<ConnectionTicket*>::iterator place_;
  unsigned busy_ = 0;
  std::atomic<std::int64_t> touched_ms_{0};
  bool in_table_ = false;  // false before admission and once evicted
};

// Sets what ends the connection for as long as this lives: the owner of the socket at the time.
class EvictBy {
 public:
  EvictBy(ConnectionTicket& ticket, std::function<void()> end) : ticket_(ticket) { ticket_.on_evict = std::move(end); }
  ~EvictBy() { ticket_.on_evict = nullptr; }
  EvictBy(const EvictBy&) = delete;
  EvictBy& operator=(const EvictBy&) = delete;

 private:
  ConnectionTicket& ticket_;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  static std::shared_ptr<ConnectionTable> Make(std::size_t limit) {
    return std::shared_ptr<ConnectionTable>(new ConnectionTable(limit));
  }

  // A place for a new connection, made by evicting the quietest connection when the table is
  // full; nothing when every connection is busy, and the new one should be closed.
  std::shared_ptr<ConnectionTicket> Admit();

  std::size_t open() const;

 private:
  friend class ConnectionTicket;
  explicit ConnectionTable(std::size_t limit) : limit_(limit) {}

  const std::size_t limit_;
  mutable std::mutex mutex_;
  // Each ticket is in one of the lists while it lives and has not been evicted; it takes itself
  // out when it goes.
  std::list<ConnectionTicket*> quiet_;  // the quietest first
  std::list<ConnectionTicket*> busy_;
};

}  // namespace orvalink::hub
