#include "server/connection_table.h"

#include <winsock2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orvalink::hub {

std::shared_ptr<ConnectionTicket> ConnectionTable::Admit() {
  std::shared_ptr<ConnectionTicket> victim;
  auto ticket = std::shared_ptr<ConnectionTicket>(new ConnectionTicket(shared_from_this(), budget_));
  {
    std::lock_guard lock(mutex_);
    if (quiet_.size() + busy_.size() >= limit_) {
      if (quiet_.empty()) return nullptr;
      ConnectionTicket* quietest = quiet_.front();
      quiet_.pop_front();
      quietest->in_table_ = false;
      // Nothing when its connection is ending already: it leaves by itself.
      victim = quietest->weak_from_this().lock();
    }
    ticket->place_ = quiet_.insert(quiet_.end(), ticket.get());
    ticket->in_table_ = true;
  }
  if (victim) Evict(std::move(victim));
  return ticket;
}

void ConnectionTable::Evict(std::shared_ptr<ConnectionTicket> victim) {
  boost::asio::post(victim->executor, [victim] {
    if (victim->on_evict) victim->on_evict();
  });
}

void ConnectionTable::ShedIfOverfull() {
  if (!budget_.overfull()) return;
  std::vector<std::shared_ptr<ConnectionTicket>> shed;
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return;
    const std::size_t held = budget_.held();
    if (held <= budget_.tight_mark() + shedding_) return;
    std::size_t to_shed = held - budget_.tight_mark() - shedding_;
    // The heaviest first. Holders of no more than a fresh request's room come after them, those
    // that have never had a request answered first, each kind the quietest first (the lists'
    // order): a flood of idle connections, each holding a little, pays before a caller that is
    // served.
    std::vector<std::pair<std::size_t, ConnectionTicket*>> ranked;
    for (auto* list : {&quiet_, &busy_}) {
      for (ConnectionTicket* ticket : *list) {
        if (ticket->shed_weight_ == 0 && ticket->account_.sheddable() > 0) {
          const std::size_t weight = ticket->account_.weight();
          ranked.emplace_back(weight > kSmallHolding ? weight : ticket->answered_ ? 0 : 1, ticket);
        }
      }
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [rank, ticket] : ranked) {
      if (to_shed == 0) break;
      auto victim = ticket->weak_from_this().lock();
      if (!victim) continue;  // ending already
      const std::size_t frees = ticket->account_.sheddable();
      ticket->shed_weight_ = frees;
      shedding_ += frees;
      to_shed -= std::min(to_shed, frees);
      shed.push_back(std::move(victim));
    }
  }
  for (auto& victim : shed) Evict(std::move(victim));
}

std::size_t ConnectionTable::open() const {
  std::lock_guard lock(mutex_);
  return quiet_.size() + busy_.size();
}

ConnectionTicket::~ConnectionTicket() {
  std::lock_guard lock(table_->mutex_);
  table_->shedding_ -= shed_weight_;
  if (!in_table_) return;
  (busy_ > 0 ? table_->busy_ : table_->quiet_).erase(place_);
}

void ConnectionTicket::Busy() {
  std::lock_guard lock(table_->mutex_);
  if (!in_table_ || busy_++ > 0) return;
  table_->busy_.splice(table_->busy_.end(), table_->quiet_, place_);
}

void ConnectionTicket::Done() {
  std::lock_guard lock(table_->mutex_);
  if (!in_table_ || busy_ == 0 || --busy_ > 0) return;
  table_->quiet_.splice(table_->quiet_.end(), table_->busy_, place_);
}

void ConnectionTicket::Touch() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  if (now - touched_ms_.load(std::memory_order_relaxed) < 1000) return;
  touched_ms_.store(now, std::memory_order_relaxed);
  std::lock_guard lock(table_->mutex_);
  answered_ = true;
  if (!in_table_ || busy_ > 0) return;
  table_->quiet_.splice(table_->quiet_.end(), table_->quiet_, place_);
}

namespace {

bool PeerHasGone(SOCKET socket) {
  char byte;
  const int peeked = ::recv(socket, &byte, 1, MSG_PEEK);
  return peeked == 0 || (peeked == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

}  // namespace

bool PeerHasGone(boost::asio::ip::tcp::socket& socket) {
  return !socket.is_open() || PeerHasGone(socket.native_handle());
}

struct PendingWriteWatch::Watched {
  explicit Watched(boost::asio::ip::tcp::socket& watched) : socket(watched), executor(watched.get_executor()) {}
  boost::asio::ip::tcp::socket& socket;  // used only while `done` is false
  boost::asio::any_io_executor executor;
  // On the executor:
  bool done = false;
  bool looked = false;  // once: the write may have begun just before that look
  bool took = false;    // since the last look
};

namespace {

// Under Wine, Linux wakes a waiting write only once a third of the socket's buffer (up to 4 MB)
// is free: a client that reads on may take nothing for seconds at a time.
constexpr auto kLookEvery = std::chrono::seconds(8);

void Look(PendingWriteWatch::Watched& watched) {
  if (watched.done || !std::exchange(watched.looked, true)) return;
  if (!std::exchange(watched.took, false) && hub::PeerHasGone(watched.socket)) {
    boost::system::error_code ignored;
    watched.socket.cancel(ignored);
  }
}

// Every waiting write, looked at by one thread: a write that waits costs no system call of its
// own, where a timer each cost the Wine server several requests per reply. The thread runs while
// writes wait and ends at a look that finds none.
class WriteWatcher {
 public:
  using Place = std::list<std::shared_ptr<PendingWriteWatch::Watched>>::iterator;

  static WriteWatcher& Instance() {
    static auto* const watcher = new WriteWatcher;  // never destroyed: its thread may outlive main
    return *watcher;
  }

  Place Add(std::shared_ptr<PendingWriteWatch::Watched> watched) {
    std::lock_guard lock(mutex_);
    watched_.push_front(std::move(watched));
    // Should the thread not start, the next write to wait tries again.
    if (!running_) running_ = StartThread();
    return watched_.begin();
  }

  void Remove(Place place) {
    std::lock_guard lock(mutex_);
    watched_.erase(place);
  }

 private:
  bool StartThread() {
    try {
      std::thread([this] { Run(); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void Run() {
    for (;;) {
      std::this_thread::sleep_for(kLookEvery);
      try {
        std::vector<std::shared_ptr<PendingWriteWatch::Watched>> due;
        {
          std::lock_guard lock(mutex_);
          if (watched_.empty()) {
            running_ = false;
            return;
          }
          due.assign(watched_.begin(), watched_.end());
        }
        for (auto& watched : due) {
          boost::asio::post(watched->executor, [watched] { Look(*watched); });
        }
      } catch (const std::bad_alloc&) {
        // Looked at next time.
      }
    }
  }

  std::mutex mutex_;
  std::list<std::shared_ptr<PendingWriteWatch::Watched>> watched_;
  bool running_ = false;
};

}  // namespace

PendingWriteWatch::PendingWriteWatch(boost::asio::ip::tcp::socket& socket)
    : watched_(std::make_shared<Watched>(socket)), place_(WriteWatcher::Instance().Add(watched_)) {}

void PendingWriteWatch::Took() { watched_->took = true; }

PendingWriteWatch::~PendingWriteWatch() {
  watched_->done = true;
  WriteWatcher::Instance().Remove(place_);
}

bool ClientPresence::StillThere() {
  std::lock_guard lock(mutex_);
  return !closing_ && !PeerHasGone(socket_);
}

void ClientPresence::Closing() {
  std::lock_guard lock(mutex_);
  closing_ = true;
}

void ConnectionTicket::MakeRoom() { table_->ShedIfOverfull(); }

bool ConnectionTicket::RoomToRead() {
  MakeRoom();
  if (account_.ShouldWait()) return false;
  if (waiting_since_ && account_.weight() <= kSmallHolding) waiting_since_.reset();
  return true;
}

boost::asio::awaitable<bool> UntilRoomToRead(ConnectionTicket& ticket, std::function<bool()> ended) {
  if (ticket.RoomToRead()) co_return true;
  if (!ticket.waiting_since_) ticket.waiting_since_ = std::chrono::steady_clock::now();
  // Only under pressure, and only the biggest holders (at most about a thousand: each holds
  // more than kSmallHolding of the budget): a timer is simpler than waking waiters as bytes go.
  // It backs off, so that waiting holders cost the workers little while the pressure lasts.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto give_up = *ticket.waiting_since_ + kLongestWaitForRoom;
  auto pause = std::chrono::milliseconds(10);
  while (ticket.account().ShouldWait()) {
    if (ended() || std::chrono::steady_clock::now() >= give_up) co_return false;
    timer.expires_after(pause);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    pause = std::min(2 * pause, std::chrono::milliseconds(500));
    ticket.MakeRoom();
  }
  co_return true;
}

}  // namespace orvalink::hub
