/*
 * Keeps open connections in a quiet and a busy list, and ends some when the table is full or the
 * byte budget overfull. A ticket joins the back of the quiet list, moves between the lists as its
 * requests start and finish, and unlinks itself when destroyed. The table's mutex guards the lists
 * and the ticket fields that go with them; a ticket's replies have their own mutex, taken second
 * when shedding. Evictions are posted to the victim's executor after the table's mutex is
 * released.
 */
#include "server/connection_table.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "pure/shed_policy.h"

namespace orvalink::hub {

std::shared_ptr<ConnectionTable> ConnectionTable::Make(std::size_t limit, ByteBudget& budget) {
  auto table = std::shared_ptr<ConnectionTable>(new ConnectionTable(limit, budget));
  // Held weakly, so that the budget's callback does not keep the table alive.
  budget.ShedWith([weak = std::weak_ptr<ConnectionTable>(table)] {
    if (auto live = weak.lock()) live->ShedIfOverfull();
  });
  return table;
}

std::shared_ptr<ConnectionTicket> ConnectionTable::Admit() {
  // Both pointers are declared outside the lock's scope: a ticket's destructor takes the same
  // mutex, so a refused ticket must go after it is released.
  std::shared_ptr<ConnectionTicket> victim;
  auto ticket = std::shared_ptr<ConnectionTicket>(new ConnectionTicket(shared_from_this(), budget_));
  {
    std::lock_guard lock(mutex_);
    if (quiet_.size() + busy_.size() >= limit_) {
      if (quiet_.empty()) return nullptr;
      ConnectionTicket* quietest = quiet_.front();
      quiet_.pop_front();
      // `place_` is dangling after the pop; this flag keeps Busy, Done, Touch and the destructor
      // from using it.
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
  // The captured pointer keeps the ticket alive until the handler has run.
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
    std::vector<Holder> holders;
    // Parallel to `holders`: an index that ChooseToShed returns picks the same connection in both.
    std::vector<ConnectionTicket*> whose;
    std::vector<SharedHolding> shared;
    std::map<const void*, std::size_t> shared_index;
    for (auto* list : {&quiet_, &busy_}) {
      for (ConnectionTicket* ticket : *list) {
        holders.push_back({ticket->account_.held(), ticket->answered_, ticket->serial_, ticket->shed_,
                           ticket->WeighedReplies(shared, shared_index)});
        whose.push_back(ticket);
      }
    }
    const BudgetState state{budget_.held(), budget_.tight_mark(), budget_.overfull_mark()};
    for (std::size_t chosen : ChooseToShed(holders, shared, state)) {
      ConnectionTicket* ticket = whose[chosen];
      // A listed ticket may have lost its last owner while its destructor waits for this mutex:
      // the memory is still valid, but it can no longer be locked.
      auto victim = ticket->weak_from_this().lock();
      if (!victim) continue;  // ending already
      // Unlike a victim of Admit, it stays listed and counts towards the limit until it is
      // destroyed.
      ticket->shed_ = true;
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
  // `table_` is released only after this body, so the mutex outlives the lock even if this ticket
  // is the table's last owner.
  std::lock_guard lock(table_->mutex_);
  if (!in_table_) return;
  (busy_ > 0 ? table_->busy_ : table_->quiet_).erase(place_);
}

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ConnectionTicket::ConnectionTicket(std::shared_ptr<ConnectionTable> table, ByteBudget& budget)
    : table_(std::move(table)), account_(budget) {
  account_.ForceCharge(kConnectionBase);
}

void ConnectionTicket::Busy() {
  std::lock_guard lock(table_->mutex_);
  // Only the outermost call moves the ticket: of two nested ones, 0 to 1 moves it and 1 to 2 does
  // not; Done mirrors this at 1 to 0.
  if (!in_table_ || busy_++ > 0) return;
  table_->busy_.splice(table_->busy_.end(), table_->quiet_, place_);
}

void ConnectionTicket::Done() {
  std::lock_guard lock(table_->mutex_);
  if (!in_table_ || busy_ == 0 || --busy_ > 0) return;
  table_->quiet_.splice(table_->quiet_.end(), table_->busy_, place_);
}

ConnectionTicket::ReplyWeight ConnectionTicket::Weigh(const SharedText& body) {
  ReplyWeight weight;
  {
    std::lock_guard lock(replies_mutex_);
    weight.place_ = replies_.emplace(replies_.end(), body.weak());
  }
  weight.ticket_ = this;
  return weight;
}

ConnectionTicket::ReplyWeight& ConnectionTicket::ReplyWeight::operator=(ReplyWeight&& other) noexcept {
  if (this != &other) {
    // Our old entry must leave its list first, or nothing would remove it later.
    Reset();
    ticket_ = std::exchange(other.ticket_, nullptr);
    place_ = other.place_;
  }
  return *this;
}

void ConnectionTicket::ReplyWeight::Reset() noexcept {
  if (!ticket_) return;
  {
    std::lock_guard lock(ticket_->replies_mutex_);
    ticket_->replies_.erase(place_);
  }
  ticket_ = nullptr;
}

// The texts that this connection's replies send, as indices into `shared`, with how many parts of
// each its client has reached; `shared` gets each text that no other connection listed before,
// with the texts it is joined from (`index` says where each is).
std::vector<Sending> ConnectionTicket::WeighedReplies(std::vector<SharedHolding>& shared,
                                                      std::map<const void*, std::size_t>& index) const {
  std::vector<Sending> sends;
  std::lock_guard lock(replies_mutex_);
  for (const WeighedReply& reply : replies_) {
    const SharedText text = reply.body.lock();
    if (text.empty()) continue;
    // The size is the index a new text is about to get. With three entries listed, a new text
    // becomes 3 and its two new parts 4 and 5, so `shared[3].parts` is {4, 5}.
    auto [place, added] = index.try_emplace(text.identity(), shared.size());
    sends.emplace_back(place->second, text.PartsBegun(reply.taken.load(std::memory_order_relaxed)));
    if (!added) continue;
    // Owners but the one just taken here.
    shared.push_back({text.own_bytes(), static_cast<std::size_t>(text.use_count() - 1), {}});
    const std::size_t whole = place->second;
    for (const SharedText& part : text.parts()) {
      auto [at, new_part] = index.try_emplace(part.identity(), shared.size());
      if (new_part) shared.push_back({part.own_bytes(), static_cast<std::size_t>(part.use_count()), {}});
      shared[whole].parts.push_back(at->second);
    }
  }
  return sends;
}

void ConnectionTicket::Touch() {
  const std::int64_t now = NowMs();
  // With 5000 stored, a call at 5999 returns and one at 6000 goes on.
  if (now - touched_ms_.load(std::memory_order_relaxed) < 1000) return;
  touched_ms_.store(now, std::memory_order_relaxed);
  std::lock_guard lock(table_->mutex_);
  answered_ = true;
  // A busy ticket needs no move: Done puts it at the back.
  if (!in_table_ || busy_ > 0) return;
  table_->quiet_.splice(table_->quiet_.end(), table_->quiet_, place_);
}

void ConnectionTicket::MakeRoom() { table_->ShedIfOverfull(); }

}  // namespace orvalink::hub
