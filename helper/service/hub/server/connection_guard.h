#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pure/byte_budget.h"
#include "pure/http1_request_parser.h"
#include "pure/route_table.h"
#include "pure/shared_text.h"
#include "server/charged_memory.h"
#include "server/client_watch.h"
#include "server/connection_table.h"

namespace orvalink::hub {

// A connection made to wait this long for room to read, in all, since it last held little, gives
// its place up: closed, it releases what it holds. A connection that does not read cannot learn
// that its peer has gone (the end waits behind the bytes it left unread), so without this,
// callers that went would hold the budget tight for ever; and counted in all, not per wait, so
// that big holders that each read a little whenever others go cannot keep the budget tight
// between them.
inline constexpr std::chrono::seconds kLongestWaitForRoom{5};

// The least room a read buffer is given once bytes have arrived (ConnectionGuard::MayRead).
inline constexpr std::size_t kLeastRead = 256;

// What the protocol code knows of overload: one guard per connection, from accept until it
// ends, moved from the code that tells its protocol to the code that serves it. Whom to make
// wait, whom to shed and when is decided behind it (ConnectionTable, ChooseToShed); every hold it
// hands out lets go when it is destroyed, so no path can leave a connection busy or a byte
// charged.
class ConnectionGuard {
 public:
  // `ticket` is the connection's place in the table; it runs on `executor`.
  ConnectionGuard(std::shared_ptr<ConnectionTicket> ticket, boost::asio::any_io_executor executor);
  ConnectionGuard(ConnectionGuard&&) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ~ConnectionGuard() { EndsBy(nullptr); }

  // What ends the connection when the table makes room or sheds it, set by whoever owns the
  // socket at the time; it runs on the connection's executor.
  void EndsBy(std::function<void()> end);

  // Asked before each read from `socket` into `buffer`. True once the connection may read more:
  // at once, unless the budget is tight and it is one of the biggest holders
  // (BudgetAccount::ShouldWait). Meanwhile it sheds the biggest holders when the budget is
  // overfull, and looks again after 10 ms, then less and less often, down to twice a second.
  // False, for the caller to close the connection, once it has waited kLongestWaitForRoom since
  // it last held little, or once `gone` says that the connection has ended (it may have been
  // shed, or its peer has gone).
  //   And a connection that waits on its client holds no read buffer before its first bytes, nor
  // while the budget is tight: when `buffer` holds nothing unread and has no room yet, or the
  // budget is tight, it lets its memory go, and this returns once the client's bytes arrive (or
  // the socket fails, for the read to tell), with room for what arrived: at least kLeastRead, at
  // most `room`. So thousands of callers that each send a ping at once hold no more than they
  // sent, and requests pipelined behind the first are read with it, as a client that leaves
  // bytes unread counts as there. A read of a connection that was answered, in calm, keeps its
  // room and makes no such wait: it would cost a system call a request.
  boost::asio::awaitable<bool> MayRead(boost::asio::ip::tcp::socket& socket, ReadBuffer& buffer, std::size_t room,
                                       std::function<bool()> gone);

  // A request being routed to a lane: the connection is busy while one lives, and the table makes
  // room only by closing connections that are not. Empty when default-made or moved from.
  class Routing {
   public:
    Routing() = default;
    Routing(Routing&& other) noexcept : ticket_(std::exchange(other.ticket_, nullptr)) {}
    Routing& operator=(Routing&& other) noexcept {
      if (this != &other) {
        Reset();
        ticket_ = std::exchange(other.ticket_, nullptr);
      }
      return *this;
    }
    ~Routing() { Reset(); }
    void Reset() noexcept;
    explicit operator bool() const noexcept { return ticket_ != nullptr; }

   private:
    friend class ConnectionGuard;
    explicit Routing(ConnectionTicket* ticket) : ticket_(ticket) {}
    ConnectionTicket* ticket_ = nullptr;
  };
  Routing Route();

  // A request of the connection has been answered: it stands with those that were.
  void Answered() { ticket_->Touch(); }

  // The reply's body weighs on the connection while the weight lives (ConnectionTicket::Weigh);
  // a heavy reply may make the budget shed others first.
  using ReplyWeight = ConnectionTicket::ReplyWeight;
  ReplyWeight Weigh(const SharedText& body);

  // Memory charged to the connection: what it keeps of heads and bodies, its read buffer, and
  // nghttp2's session (whose memory must not outlive the guard).
  BudgetAccount& account() { return ticket_->account(); }
  HeldCharge Charge() { return HeldCharge(&ticket_->account()); }
  ChargedAllocator<char> Allocator() { return ChargedAllocator<char>(ticket_->shared_account()); }
  ReadBuffer MakeReadBuffer() { return ReadBuffer(kMaxRequestHead, Allocator()); }
  nghttp2_mem SessionMemory() { return ChargedMemory(ticket_->account()); }

  // Whom the lanes count this connection's starts and stops for.
  LaneCallers lane_callers() { return ticket_->lane_callers(); }

 private:
  std::shared_ptr<ConnectionTicket> ticket_;
  std::optional<std::chrono::steady_clock::time_point> waiting_since_;  // see MayRead
};

}  // namespace orvalink::hub
