/*
 * Moves an nghttp2 session's output to a socket in batches, by direct writes while each is taken
 * whole. Otherwise SendWhatFits keeps the remainder in unsent_ and returns Part; WriteRest then
 * awaits its departure and calls SendWhatFits again, until All or Failed.
 */
#include "server/http2_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <utility>

#include "server/client_watch.h"

namespace orvalink::hub {

namespace asio = boost::asio;

Http2Writer::Http2Writer(asio::ip::tcp::socket& socket, ChargedAllocator<char> memory)
    : socket_(socket), early_(memory), unsent_(memory), drained_(socket.get_executor()) {}

Http2Writer::Sent Http2Writer::SendWhatFits() {
  if (!session_) return Sent::Failed;  // the connection has closed, and its session gone
  for (;;) {
    std::string out;
    if (!early_.empty()) {
      out.assign(early_.data(), early_.size());
      // Swapping with an empty text gives the storage back; clear() would keep the capacity.
      ChargedText(early_.get_allocator()).swap(early_);
    }
    const uint8_t* data = nullptr;
    ssize_t size = 0;
    // Size is checked before each call, so a batch can pass the limit by one serialised piece.
    while (out.size() < kMaxWriteBatch && (size = nghttp2_session_mem_send(session_, &data)) > 0) {
      out.append(reinterpret_cast<const char*>(data), size);
    }
    // Bytes already gathered still go out; with none, the result is All and only session_failed()
    // tells.
    if (size < 0) session_failed_ = true;
    if (out.empty()) return Sent::All;
    boost::system::error_code error;
    const std::size_t sent = socket_.write_some(asio::buffer(out), error);
    if (error == asio::error::would_block || (!error && sent < out.size())) {
      // If 40000 of 65536 bytes went, the last 25536 are kept; would_block keeps the whole batch.
      const std::size_t left_at = error ? 0 : sent;
      unsent_.assign(out.data() + left_at, out.size() - left_at);
      writing_ = true;  // from now until WriteRest ends, nothing may overtake unsent_
      return Sent::Part;
    }
    if (error) return Sent::Failed;
  }
}

asio::awaitable<Http2Writer::Sent> Http2Writer::WriteRest() {
  Sent sent = Sent::Part;
  PendingWriteWatch watch(socket_);
  while (sent == Sent::Part) {
    socket_full_ = true;
    auto [error, written] =
        co_await asio::async_write(socket_, asio::buffer(unsent_), asio::as_tuple(asio::use_awaitable));
    watch.Took();
    socket_full_ = false;
    drained_.cancel();
    ChargedText(unsent_.get_allocator()).swap(unsent_);
    sent = error ? Sent::Failed : SendWhatFits();
  }
  writing_ = false;
  co_return sent;
}

asio::awaitable<void> Http2Writer::UntilDrained() {
  // The timer never expires by itself: a cancel ends the wait, and as_tuple keeps that from
  // throwing.
  drained_.expires_at(asio::steady_timer::time_point::max());
  co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace orvalink::hub
