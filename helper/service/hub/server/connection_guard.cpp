#include "server/connection_guard.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace orvalink::hub {

ConnectionGuard::ConnectionGuard(std::shared_ptr<ConnectionTicket> ticket, boost::asio::any_io_executor executor)
    : ticket_(std::move(ticket)) {
  ticket_->executor = std::move(executor);
}

void ConnectionGuard::EndsBy(std::function<void()> end) {
  if (ticket_) ticket_->on_evict = std::move(end);
}

boost::asio::awaitable<bool> ConnectionGuard::MayRead(boost::asio::ip::tcp::socket& socket, ReadBuffer& buffer,
                                                      std::size_t room, std::function<bool()> gone) {
  ConnectionTicket& ticket = *ticket_;
  BudgetAccount& account = ticket.account();
  ticket.MakeRoom();
  if (account.ShouldWait()) {
    if (!waiting_since_) waiting_since_ = std::chrono::steady_clock::now();
    // Only under pressure, and only the biggest holders (at most about a thousand: each holds
    // more than kSmallHolding of the budget): a timer is simpler than waking waiters as bytes go.
    // It backs off, so that waiting holders cost the workers little while the pressure lasts.
    boost::asio::steady_timer timer(ticket.executor);
    const auto give_up = *waiting_since_ + kLongestWaitForRoom;
    auto pause = std::chrono::milliseconds(10);
    while (account.ShouldWait()) {
      if (gone() || std::chrono::steady_clock::now() >= give_up) co_return false;
      timer.expires_after(pause);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      pause = std::min(2 * pause, std::chrono::milliseconds(500));
      ticket.MakeRoom();
    }
  } else if (waiting_since_ && account.held() <= kSmallHolding) {
    waiting_since_.reset();  // it holds little again: its next wait counts afresh
  }
  if (buffer.size() == 0 && (buffer.capacity() == 0 || account.budget().tight())) {
    buffer.shrink_to_fit();
    co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                               boost::asio::as_tuple(boost::asio::use_awaitable));
    boost::system::error_code ignored;
    buffer.reserve(std::clamp(socket.available(ignored), kLeastRead, room));
  }
  co_return true;
}

ConnectionGuard::Routing ConnectionGuard::Route() {
  ticket_->Busy();
  return Routing(ticket_.get());
}

void ConnectionGuard::Routing::Reset() noexcept {
  if (auto* ticket = std::exchange(ticket_, nullptr)) ticket->Done();
}

ConnectionTicket::ReplyWeight ConnectionGuard::Weigh(const SharedText& body) {
  ConnectionTicket::ReplyWeight weight = ticket_->Weigh(body);
  ticket_->MakeRoom();
  return weight;
}

}  // namespace orvalink::hub
