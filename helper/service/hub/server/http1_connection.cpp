#include "server/http1_connection.h"

#include <winsock2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>

#include "pure/http1_request_parser.h"
#include "pure/request_head.h"
#include "pure/route_table.h"

namespace orvalink::hub {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr auto kAnsweredAtOnce = std::chrono::milliseconds(1);
// A reply that waits for room on its socket goes in pieces of what its client has taken in a
// second, on average, and at least kLeastPiece: a fast reader gets the rest in one write, and one
// that keeps its pace takes each piece well within the watch's look.
constexpr std::size_t kLeastPiece = 64 * 1024;

std::size_t NextPiece(std::size_t taken, std::chrono::steady_clock::duration over) {
  const auto ms = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(over).count());
  return std::max(kLeastPiece, taken * 1000 / static_cast<std::size_t>(ms));
}

// How reading a request's body ended, when it did not end well.
enum class BodyFailure {
  None,
  Malformed,  // the parser refused the body; the connection is intact, but cannot be resynchronised
  TooLarge,   // a body that a route reads is longer than kMaxRequestBody: the rest stays unread
  Broken,     // the connection ended or broke: nothing more can be sent on it
};

// A body error the parser found in bytes that did arrive, as opposed to a connection that ended.
BodyFailure FailureOf(const boost::system::error_code& error) {
  if (error == http::error::body_limit) return BodyFailure::TooLarge;
  const bool parser_error = (error.category() == http::make_error_code(http::error{}).category() &&
                             error != http::error::end_of_stream && error != http::error::partial_message) ||
                            error == HeadError::too_much_held;
  return parser_error ? BodyFailure::Malformed : BodyFailure::Broken;
}

// What the next read makes the buffer allocate: Beast asks for 512 bytes of room when less is
// free, and a flat buffer then grows to twice its contents (at least 512 bytes more); nothing
// while there is room.
std::size_t AllocationOfNextRead(const ReadBuffer& buffer) {
  constexpr std::size_t kLeastRoom = 512;
  const std::size_t size = buffer.size();
  if (buffer.capacity() - size >= kLeastRoom) return 0;
  return std::min(buffer.max_size(), std::max(2 * size, size + kLeastRoom));
}

// Gives back what a big head or body made the buffer grow, keeping what it holds of the next
// request: a connection between requests holds the usual room, not the most it ever needed.
void ReturnToUsualSize(ReadBuffer& buffer) {
  if (buffer.capacity() <= kInitialReadBuffer) return;
  buffer.shrink_to_fit();
  buffer.reserve(kInitialReadBuffer);
}

// Parses what the buffer holds and reads until `done` says so, one socket read at a time, each
// once the budget has room for this connection to read more, and with the buffer's growth for it
// reserved. Beast's own read would read on, growing the buffer without asking, until a head is
// whole.
template <class Done>
asio::awaitable<boost::system::error_code> ReadUntil(tcp::socket& socket, ReadBuffer& buffer,
                                                     Http1RequestParser& parser, ConnectionGuard& guard, Done done) {
  while (!done()) {
    if (buffer.size() > 0) {
      boost::system::error_code error;
      const std::size_t used = parser.put(buffer.data(), error);
      buffer.consume(used);
      if (error && error != http::error::need_more) co_return error;
      if (!error && used > 0) continue;
    }
    if (!co_await guard.MayRead(socket, buffer, kInitialReadBuffer, [&socket] { return PeerHasGone(socket); })) {
      co_return make_error_code(asio::error::timed_out);
    }
    const std::size_t room = boost::beast::read_size(buffer, 65536);
    if (room == 0) co_return make_error_code(http::error::buffer_overflow);  // a head as long as the buffer may grow
    {
      // Charged by the buffer's allocator once it has grown: the reservation only has to last
      // until then, so that connections growing at once cannot pass the budget between them.
      HeldCharge growth = guard.Charge();
      if (!growth.Grow(AllocationOfNextRead(buffer))) co_return make_error_code(HeadError::too_much_held);
      buffer.prepare(room);
    }
    auto [error, read] = co_await socket.async_read_some(buffer.prepare(room), kNoThrow);
    buffer.commit(read);
    if (error == asio::error::eof) {
      // What came before the end may complete a message that is delimited by it.
      if (!parser.got_some()) co_return make_error_code(http::error::end_of_stream);
      boost::system::error_code ended;
      parser.put_eof(ended);
      co_return ended;
    }
    if (error) co_return error;
  }
  co_return boost::system::error_code{};
}

// The rest of the request's body, read only when a route asks for it (only `start` does, on a
// lane, while `routing` keeps the connection busy). While it arrives, its connection does not
// count as busy: a caller that stalls a body holds nothing the connection table must spare.
class Http1Body final : public RequestBody {
 public:
  Http1Body(tcp::socket& socket, ReadBuffer& buffer, Http1RequestParser& parser, ConnectionGuard& guard,
            ConnectionGuard::Routing& routing)
      : socket_(socket), buffer_(buffer), parser_(parser), guard_(guard), routing_(routing) {}

  asio::awaitable<BodyRead> ReadAll() override {
    // A body announced too long is refused before a byte of it is read, or asked for.
    if (parser_.head().BodyTooLargeToRead()) {
      failure_ = BodyFailure::TooLarge;
      co_return BodyRead::TooLarge();
    }
    parser_.keep_body();
    if (parser_.expects_continue() && !parser_.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [error, sent] = co_await asio::async_write(socket_, asio::buffer(kContinue), kNoThrow);
      if (error) co_return Failed(error);
    }
    const bool routed = static_cast<bool>(routing_);
    routing_.Reset();
    const boost::system::error_code error =
        co_await ReadUntil(socket_, buffer_, parser_, guard_, [this] { return parser_.is_done(); });
    if (routed) routing_ = guard_.Route();
    if (error) co_return Failed(error);
    co_return BodyRead::Bytes(parser_.take_body());
  }

  BodyFailure failure() const { return failure_; }

 private:
  BodyRead Failed(const boost::system::error_code& error) {
    failure_ = FailureOf(error);
    return failure_ == BodyFailure::TooLarge ? BodyRead::TooLarge() : BodyRead::Failed(error.message());
  }

  tcp::socket& socket_;
  ReadBuffer& buffer_;
  Http1RequestParser& parser_;
  ConnectionGuard& guard_;
  ConnectionGuard::Routing& routing_;
  BodyFailure failure_ = BodyFailure::None;
};

bool IsHeadError(const boost::system::error_code& error) {
  return error.category() == HeadErrorCategory() || error.category() == http::make_error_code(http::error{}).category();
}

// True when the client has ended its sending direction and nothing of it is left to read.
// The socket is in non-blocking mode, so this costs one peek.
bool PeerHasHalfClosed(tcp::socket& socket) {
  boost::system::error_code error;
  char byte;
  std::size_t peeked = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
  return peeked == 0 && (!error || error == asio::error::eof);
}

// A reply's body as Beast sends it: from where it is (the log's entries, for one), without a
// copy, as many pieces at a time as one gathering write takes.
struct SharedTextBody {
  using value_type = SharedText;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {
   public:
    using const_buffers_type = std::span<const asio::const_buffer>;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(boost::system::error_code& error) { error = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& error) {
      error = {};
      std::array<std::string_view, kPiecesAWrite> pieces;
      const std::size_t count = body_.Pieces(offset_, pieces);
      if (count == 0) return boost::none;
      for (std::size_t i = 0; i < count; ++i) {
        buffers_[i] = asio::buffer(pieces[i]);
        offset_ += pieces[i].size();
      }
      return std::pair{const_buffers_type(buffers_.data(), count), offset_ < body_.size()};
    }

   private:
    static constexpr std::size_t kPiecesAWrite = 64;
    const value_type& body_;
    std::size_t offset_ = 0;
    std::array<asio::const_buffer, kPiecesAWrite> buffers_;
  };
};
using Response = http::response<SharedTextBody>;

// `reply` in HTTP/1's framing: `version`'s status line, and the connection fields that keep or
// end the connection as the client did not expect. The response takes the reply's body.
Response MakeResponse(ReplyHead reply, int version, bool keep_alive, bool client_keep_alive) {
  Response response(static_cast<http::status>(reply.status), version);
  response.set("date", reply.date);
  // An HTTP/1.0 client keeps the connection only when told so.
  if (version == 10 && keep_alive) response.set("connection", "keep-alive");
  if (reply.content_type) response.set("content-type", *reply.content_type);
  // The client asked to keep the connection, and it closes all the same: say so.
  if (!keep_alive && client_keep_alive) response.set("connection", "close");
  response.set("content-length", reply.content_length);
  response.body() = std::move(reply.body);
  return response;
}

// False when the reply could not be sent: the client has reset or closed the connection.
// The connection of `guard`, if any, weighs the body until it has gone.
asio::awaitable<bool> Send(tcp::socket& socket, Response& response, ConnectionGuard* guard = nullptr) {
  // The socket is non-blocking: a reply that fits the send buffer leaves at once, sparing the
  // wait for an overlapped completion; the rest, if any, goes overlapped.
  http::response_serializer<SharedTextBody> serializer(response);
  boost::system::error_code error;
  std::size_t taken = http::write(socket, serializer, error);
  if (error != asio::error::would_block) co_return !error;
  // The body is shared (the log's snapshot) or small: it is weighed, not charged.
  ConnectionGuard::ReplyWeight weight;
  if (guard) weight = guard->Weigh(response.body());
  // The head's few bytes count as the body's: the weight may take a part as done a little early.
  weight.Taken(taken);
  // A piece at a time, as HTTP/2 writes its batches, so that the watch sees a client that takes
  // them: one that half-closed and reads on is served.
  PendingWriteWatch watch(socket);
  const auto began = std::chrono::steady_clock::now();
  const std::size_t at_once = taken;
  std::size_t piece = kLeastPiece;
  error = {};
  while (!error && !serializer.is_done()) {
    serializer.limit(piece);
    std::size_t written = 0;
    std::tie(error, written) = co_await http::async_write_some(socket, serializer, kNoThrow);
    watch.Took();
    taken += written;
    weight.Taken(taken);
    piece = NextPiece(taken - at_once, std::chrono::steady_clock::now() - began);
  }
  co_return !error;
}

// `reply` to the request that `parser` read. Its body (a log snapshot, for one) is let go when
// this returns: a connection that lingers after its last reply holds nothing of it.
asio::awaitable<bool> SendReply(tcp::socket& socket, Reply reply, Http1RequestParser& parser, bool keep_alive,
                                ConnectionGuard& guard) {
  auto response = MakeResponse(ShapeReply(std::move(reply), parser.head().is_head(), std::chrono::system_clock::now()),
                               parser.version(), keep_alive, parser.keep_alive());
  co_return co_await Send(socket, response, &guard);
}

// Ends our direction and lets the client read the last reply: closing with unread input would
// reset the connection and could destroy the reply before the client has it.
asio::awaitable<void> LingeringClose(tcp::socket& socket) {
  boost::system::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  std::array<char, 4096> discard;
  while (!error) {
    std::tie(error, std::ignore) = co_await socket.async_read_some(asio::buffer(discard), kNoThrow);
  }
}

}  // namespace

asio::awaitable<void> ServeHttp1(tcp::socket socket, ReadBuffer buffer, Routing routing, std::uint16_t own_port,
                                 ConnectionGuard guard) {
  // Whether the client of the request in flight is still there, for the lane task that serves it.
  const auto presence = std::make_shared<ClientPresence>(socket);
  guard.EndsBy([&socket, presence] {
    presence->Closing();
    // What is pending ends first: Windows ends a closed socket's operations itself, but Wine may
    // leave a write blocked on a full socket unfinished for ever, and this task would keep its
    // reply (a log snapshot) charged.
    boost::system::error_code ignored;
    socket.cancel(ignored);
    socket.close(ignored);
  });
  // No time limits, here or on HTTP/2: a start takes as long as its hashing and an idle client
  // may keep its connection for ever; an expires_after would cut both off.
  // Non-blocking: the half-close peek and the first try of each reply's write never wait.
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  for (;;) {
    Http1RequestParser parser(own_port, &guard.account());
    const boost::system::error_code error =
        co_await ReadUntil(socket, buffer, parser, guard, [&parser] { return parser.is_header_done(); });
    if (error) {
      // A head that broke the rules gets its automatic reply; a connection that ended or broke
      // just ends.
      if (IsHeadError(error) && error != http::error::end_of_stream && error != http::error::partial_message) {
        auto response = MakeResponse(
            ShapeReply(Reply{AutomaticReplyStatus(error), std::nullopt, {}}, false, std::chrono::system_clock::now()),
            11, false, true);
        if (co_await Send(socket, response)) co_await LingeringClose(socket);
      }
      co_return;
    }

    // The head is complete: the route table answers it; only `start` reads on.
    // A copy: trailers of a chunked body reach the head as fields while the route reads it.
    Request request = parser.head().request();
    request.still_wanted = [presence] { return presence->StillThere(); };
    const auto routed_at = std::chrono::steady_clock::now();
    const bool waits_for_the_core = WaitsForTheCore(request);
    ConnectionGuard::Routing on_lane;
    if (waits_for_the_core) {
      on_lane = guard.Route();
      request.callers = guard.lane_callers();
    }
    Http1Body body(socket, buffer, parser, guard, on_lane);
    Reply reply = co_await RouteRequest(request, body, *routing.operations, *routing.lanes);
    on_lane.Reset();
    guard.Answered();
    const bool waited_for_the_core =
        waits_for_the_core && std::chrono::steady_clock::now() - routed_at > kAnsweredAtOnce;
    BodyFailure failure = body.failure();

    // What no route read is discarded as it arrives, so that the next request can be read. A
    // client waiting for "100 Continue" may never send it: that connection closes instead.
    bool keep_alive = parser.keep_alive() && failure == BodyFailure::None;
    if (failure == BodyFailure::None && !parser.is_done()) {
      if (parser.expects_continue()) {
        keep_alive = false;
      } else if (keep_alive) {
        const boost::system::error_code body_error =
            co_await ReadUntil(socket, buffer, parser, guard, [&parser] { return parser.is_done(); });
        if (body_error) failure = FailureOf(body_error);
      }
    }
    // A connection that broke gets nothing more. A body the parser refused, or one too long to
    // read, leaves the connection intact but out of step: the reply goes (for `start`, 400
    // "Request body read error: ..." or 413), then the connection closes.
    if (failure == BodyFailure::Broken) co_return;
    if (failure == BodyFailure::Malformed || failure == BodyFailure::TooLarge) keep_alive = false;

    // A client that ended its sending direction while its start or stop waited for the core gets
    // no reply, as a start counts it gone. One answered at once was never in flight long enough to
    // be abandoned, so only the slow ones pay for the check; and a reply that waited for nothing
    // (a log snapshot takes milliseconds) goes to a client that half-closed and reads on.
    if (waited_for_the_core && PeerHasHalfClosed(socket)) co_return;

    // A client that has gone gets nothing more: requests it left queued are not served.
    if (!co_await SendReply(socket, std::move(reply), parser, keep_alive, guard)) co_return;
    if (!keep_alive) {
      co_await LingeringClose(socket);
      co_return;
    }
    ReturnToUsualSize(buffer);
  }
}

}  // namespace orvalink::hub
