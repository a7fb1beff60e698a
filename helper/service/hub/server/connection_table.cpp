#include "server/connection_table.h"

#include <boost/asio/post.hpp>

#include <chrono>

namespace orvalink::hub {

std::shared_ptr<ConnectionTicket> ConnectionTable::Admit() {
  std::shared_ptr<ConnectionTicket> victim;
  auto ticket = std::shared_ptr<ConnectionTicket>(new ConnectionTicket(shared_from_this()));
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
  if (victim) {
    boost::asio::post(victim->executor, [victim] {
      if (victim->on_evict) victim->on_evict();
    });
  }
  return ticket;
}

std::size_t ConnectionTable::open() const {
  std::lock_guard lock(mutex_);
  return quiet_.size() + busy_.size();
}

ConnectionTicket::~ConnectionTicket() {
  std::lock_guard lock(table_->mutex_);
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
  if (!in_table_ || busy_ > 0) return;
  table_->quiet_.splice(table_->quiet_.end(), table_->quiet_, place_);
}

}  // namespace orvalink::hub
