#include "server/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pure/http2_frame_scanner.h"
#include "pure/request_head.h"
#include "pure/route_table.h"
#include "pure/waiting_heads.h"
#include "server/http2_writer.h"
#include "server/task_completion.h"
#include "unique_resource.h"

namespace orvalink::hub {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr uint32_t kInitialStreamWindow = 1048576;
constexpr int32_t kConnectionWindow = 1048576;
constexpr uint32_t kMaxFrameSize = 16384;
constexpr uint32_t kMaxHeaderList = 16777216;
// Room for a header list of the size we accept in frames of the size we accept, and a little
// more so that a list just over the limit is answered 431 rather than cut off. Debian's bound
// on CONTINUATION frames stays in force, only raised to that size.
constexpr size_t kMaxContinuations = 2 * (kMaxHeaderList / kMaxFrameSize);

// What one connection may make the helper hold:
// - replies not yet sent: past this many bytes, new streams wait to be routed (a peer that does
//   not read holds at most this, and one reply more);
constexpr size_t kOutputBudget = 4 * 1048576;
// - bytes handed to the socket at once (Http2Writer::kMaxWriteBatch); while they do not leave,
//   nothing more is read;
// - streams open at once: a stream past this is refused (REFUSED_STREAM), and may be retried;
constexpr size_t kMaxOpenStreams = 256;
// - streams of routes that wait for the core (starts and stops in flight, bodies read): more wait.
//   Each counts until its task has ended, even when the stream closed first: a client that resets
//   its streams cannot leave more than this many tasks behind it.
constexpr size_t kMaxBlockingStreams = 8;
// Streams we reset ourselves, remembered so that frames the peer sent before it learnt of the
// reset are ignored rather than taken for frames on a closed stream.
constexpr size_t kRememberedResets = 64;

// nghttp2's objects, each with its one owner.
using UniqueSession = UniqueResource<nghttp2_session*, &nghttp2_session_del, 0>;
using UniqueCallbacks = UniqueResource<nghttp2_session_callbacks*, &nghttp2_session_callbacks_del, 0>;
using UniqueOption = UniqueResource<nghttp2_option*, &nghttp2_option_del, 0>;

// A header field of a reply. Names are lower-case literals, so nghttp2 need not copy them; it
// copies the value.
nghttp2_nv HeaderField(std::string_view name, std::string_view value) {
  auto bytes = [](std::string_view text) { return reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())); };
  return {bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME};
}

// A route waiting for a whole body, and where it runs.
struct BodyReader {
  asio::any_io_executor executor;
  asio::any_completion_handler<void(BodyRead)> handler;
};

// Hands `read` to the route that waits for it, on the route's own executor.
void Complete(BodyReader reader, BodyRead read) {
  asio::post(reader.executor, [handler = std::move(reader.handler), read = std::move(read)]() mutable {
    std::move(handler)(std::move(read));
  });
}

// Tells a route waiting for a body that it will not come, and why (`why`, then `detail`).
void FailRead(BodyReader reader, std::string_view why, std::string_view detail = {}) noexcept {
  try {
    Complete(std::move(reader), BodyRead::Failed(std::string(why).append(detail)));
  } catch (...) {
    // Out of memory: the handler is dropped, and its route with it.
  }
}

// What becomes of a request body. A stream is routed as soon as its head is complete; its body
// goes on arriving meanwhile.
enum class BodyUse {
  Held,       // routing has not decided yet: kept, its flow-control credit not yet returned, so a
              // stream never holds more than its window (1 MiB)
  Read,       // `start` reads it: kept for the reader, credit returned as it arrives
  Discarded,  // the reply is decided and no route read it: counted, credit returned, not kept
};

// One request stream, from its first HEADERS frame until nghttp2 closes it.
struct Stream {
  Stream(std::uint16_t own_port, BudgetAccount& account) : head(own_port), held(&account) {}

  // The head.
  RequestHead head;
  size_t header_list_size = 0;
  bool header_list_too_large = false;  // answered 431 at once; the rest of its block is skipped
  // Set once the client has gone (reset, or the connection ended): a start hashing for it stops.
  std::shared_ptr<std::atomic<bool>> abandoned;
  bool blocking = false;  // its lane task runs: counted in kMaxBlockingStreams until the task ends
  bool busy = false;      // keeps the connection busy: blocking, unless waiting for its body
  HeldCharge held;        // what it keeps of its head and its body
  // The body.
  BodyUse body_use = BodyUse::Held;
  std::string body;                  // Held or Read: the bytes so far
  std::uint64_t discarded = 0;       // Discarded: how many bytes went
  bool body_ended = false;           // END_STREAM has arrived
  std::optional<BodyReader> reader;  // `start`, waiting for the end of the body
  bool body_too_large = false;       // a read body passed kMaxRequestBody: the reply is 413,
                                     // then the stream is reset (NO_ERROR) and the rest dropped
  // The reply being sent, and how much of its body has gone.
  SharedText reply_body;
  ConnectionTicket::ReplyWeight weight;  // of reply_body, until it has gone
  size_t sent = 0;
  bool released = false;  // see Http2Connection::Release
};

class Http2Connection;
const nghttp2_option& SessionOption();

// The body of one stream as the route table reads it: the read is taken over by the connection
// on its strand, which completes it when the body has ended or the stream has gone.
class StreamBody final : public RequestBody {
 public:
  StreamBody(std::shared_ptr<Http2Connection> connection, int32_t stream_id)
      : connection_(std::move(connection)), stream_id_(stream_id) {}
  asio::awaitable<BodyRead> ReadAll() override;

 private:
  std::shared_ptr<Http2Connection> connection_;
  int32_t stream_id_;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, Routing routing, asio::any_io_executor workers, std::uint16_t own_port,
                  std::shared_ptr<ConnectionTicket> ticket)
      : socket_(std::move(socket)),
        routes_(routing),
        workers_(std::move(workers)),
        own_port_(own_port),
        ticket_(std::move(ticket)),
        presence_(std::make_shared<ClientPresence>(socket_)),
        writer_(socket_) {}

  // The reader's road: feed what arrives to the session, route each request whose head is
  // complete, send what the session has to say; until the client, a protocol error or a broken
  // socket ends the connection.
  asio::awaitable<void> Run(ReadBuffer buffer) {
    struct DrainOnExit {
      Http2Connection& connection;
      ~DrainOnExit() { connection.Drain(); }
    } drain_on_exit{*this};
    EvictBy closing(*ticket_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Close();
    });

    if (!Start()) co_return;
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);  // see Http2Writer
    auto pending = buffer.data();
    if (!co_await Receive({static_cast<const uint8_t*>(pending.data()), pending.size()})) co_return;
    // What the first read needed; from now on the session reads into `chunk`.
    buffer.clear();
    buffer.shrink_to_fit();
    std::array<uint8_t, 16384> chunk;
    while (phase_ == Phase::Open &&
           (nghttp2_session_want_read(session_.get()) || nghttp2_session_want_write(session_.get()))) {
      // A peer that does not read what we send gets nothing more read from it meanwhile.
      if (writer_.socket_full()) {
        co_await writer_.UntilDrained();
        continue;
      }
      // Nor from one of the biggest holders while the budget is tight.
      if (!ticket_->RoomToRead() &&
          !co_await UntilRoomToRead(*ticket_, [this] { return phase_ != Phase::Open || PeerHasGone(socket_); })) {
        break;
      }
      auto [error, read] = co_await socket_.async_read_some(asio::buffer(chunk), kNoThrow);
      if (error) break;
      if (!co_await Receive({chunk.data(), read})) break;
    }
  }

  asio::any_io_executor get_executor() { return socket_.get_executor(); }

  // `start` begins to read the body of `stream_id`; `reader` gets all of it at its end.
  void BeginReading(int32_t stream_id, BodyReader reader) {
    auto found = streams_.find(stream_id);
    if (phase_ == Phase::Closed || found == streams_.end()) {
      FailRead(std::move(reader), "the stream was closed before its body was read");
      return;
    }
    Stream& stream = found->second;
    ForStream(stream_id, [&] {
      // A body announced too long, or already longer than the limit, is refused unread.
      if (stream.head.BodyTooLargeToRead(stream.body.size())) {
        StopHolding(stream_id, stream);
        stream.body_too_large = true;
        Complete(std::move(reader), BodyRead::TooLarge());
        return;
      }
      stream.body_use = BodyUse::Read;
      Consume(stream_id, stream.body.size());  // what was held is taken now
      stream.reader.emplace(std::move(reader));
      if (stream.body_ended) {
        EndBody(stream);
        return;
      }
      // A stalled body holds nothing the connection table must spare.
      if (std::exchange(stream.busy, false)) ticket_->Done();
      if (stream.head.expects_continue()) SubmitContinue(stream_id);
    });
    Flush();
  }

 private:
  // The connection's life, one phase at a time; every member is touched only on the
  // connection's strand.
  //   Open      the reader feeds the session and the writer sends what it has to say.
  //   Draining  the reader has stopped (the client ended, a read failed, a protocol error, or
  //             the session wants neither to read nor to write): the writer sends what is left,
  //             a GOAWAY for one, and then closes the socket.
  //   Closed    the socket is closed: answers still to come are dropped, body reads fail.
  // Open -> Draining -> Closed, or straight to Closed when a write fails or memory runs out.
  enum class Phase { Open, Draining, Closed };
  // Flush() is never called from inside nghttp2_session_mem_recv or mem_send (nghttp2 must not
  // be re-entered): the callbacks only record, and Receive routes and flushes once the bytes
  // have been taken apart.

  bool Start() {
    // nghttp2 leaves a freed pointer behind when it fails, so the session is owned once made.
    nghttp2_session* session = nullptr;
    memory_ = ChargedMemory(ticket_->account());
    if (nghttp2_session_server_new3(&session, &Callbacks(), this, &SessionOption(), &memory_) != 0) return false;
    session_.reset(session);
    writer_.set_session(session);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialStreamWindow},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
    };
    return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
           nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
  }

  // Feeds received bytes to the session, routes the requests whose heads they completed, and
  // sends what the session has to say. False ends the connection (after a GOAWAY, if any).
  asio::awaitable<bool> Receive(std::span<const uint8_t> bytes) {
    if (phase_ == Phase::Closed || !Feed(bytes)) co_return false;
    co_await RouteWaitingHeads();
    Flush();
    co_return true;
  }

  // Hands `bytes` to the session, stopping at each frame header first: a DATA or HEADERS frame on
  // a stream that has closed ends the connection with STREAM_CLOSED, which nghttp2 no longer
  // does once it forgets closed streams. Every client stream below the newest one that is not
  // open has closed; those we reset ourselves get a moment's grace (kRememberedResets), since
  // the client may have sent on them before it learnt of the reset.
  bool Feed(std::span<const uint8_t> bytes) {
    size_t fed = 0;
    auto feed_until = [&](size_t end) {
      while (end > fed) {
        const ssize_t taken = nghttp2_session_mem_recv(session_.get(), bytes.data() + fed, end - fed);
        if (taken < 0) return false;
        fed += static_cast<size_t>(taken);
        if (answered_early_ == 0) break;  // nghttp2 takes everything unless a callback paused it
        if (!SendEarlyAnswer(std::exchange(answered_early_, 0))) return false;
      }
      fed = end;
      return true;
    };
    size_t at = 0;
    while (const auto found = frames_.Next(bytes, at)) {
      const Http2FrameScanner::FrameHeader& frame = found->header;
      if ((frame.type != NGHTTP2_DATA && frame.type != NGHTTP2_HEADERS) || frame.stream_id % 2 == 0) continue;
      // What came before this header is taken first, so that the stream's state is current.
      if (!feed_until(found->end - 1)) return false;
      const int32_t id = frame.stream_id;
      if (id <= nghttp2_session_get_last_proc_stream_id(session_.get()) &&
          !nghttp2_session_find_stream(session_.get(), id) &&
          std::find(our_resets_.begin(), our_resets_.end(), id) == our_resets_.end() &&
          nghttp2_session_terminate_session(session_.get(), NGHTTP2_STREAM_CLOSED) != 0) {
        return false;
      }
    }
    return feed_until(bytes.size());
  }

  // Serialises the frames queued before and with the reply just submitted for `stream_id` (only
  // small ones: replies' data waits behind them), then resets the stream: the reset must not
  // overtake the reply, which it would cancel.
  bool SendEarlyAnswer(int32_t stream_id) {
    const uint8_t* data = nullptr;
    ssize_t size;
    while ((size = nghttp2_session_mem_send(session_.get(), &data)) > 0) {
      writer_.HoldEarly({reinterpret_cast<const char*>(data), static_cast<size_t>(size)});
      bool the_reply = false;
      if (static_cast<size_t>(size) >= Http2FrameScanner::kFrameHeaderSize) {
        const auto frame = Http2FrameScanner::HeaderAt(data);
        the_reply = frame.type == NGHTTP2_HEADERS && frame.stream_id == stream_id;
      }
      if (the_reply || writer_.held_early() >= Http2Writer::kMaxWriteBatch) break;
    }
    if (size < 0) return false;
    Flush();
    return ResetStream(stream_id, NGHTTP2_NO_ERROR);
  }

  // What the connection's bounds let its waiting heads do now (kOutputBudget, kMaxBlockingStreams).
  WaitingHeads::Room RoomForHeads() const noexcept {
    return {unsent_reply_bytes_ <= kOutputBudget, blocking_streams_ < kMaxBlockingStreams};
  }
  auto StillOpen() const noexcept {
    return [this](int32_t stream_id) { return streams_.contains(stream_id); };
  }

  // Routes the waiting heads in order, one after another in this loop, as long as the
  // connection's bounds allow. The rest wait for a reply to leave or to be answered
  // (MayRouteLater).
  asio::awaitable<void> RouteWaitingHeads() {
    if (routing_) co_return;
    routing_ = true;
    while (phase_ != Phase::Closed) {
      const auto next = waiting_heads_.TakeNext(RoomForHeads(), StillOpen());
      if (!next) break;
      co_await Route(*next);
    }
    routing_ = false;
  }

  // After a reply has left or been answered: heads that waited for that are routed, in a task
  // posted to the strand, never inline. Called from the end of a write or of an answer, which
  // routing itself reaches, so running it here would re-enter routing and, with a head that
  // still does not fit, recurse until the stack ran out. Only a head that fits now is worth the
  // task, so each task routes at least one.
  void MayRouteLater() noexcept {
    if (routing_ || route_posted_ || phase_ == Phase::Closed || !waiting_heads_.AnyFits(RoomForHeads(), StillOpen())) {
      return;
    }
    try {
      auto self = shared_from_this();
      asio::post(socket_.get_executor(), [self] {
        self->route_posted_ = false;
        if (self->routing_ || self->phase_ == Phase::Closed) return;
        try {
          asio::co_spawn(
              self->socket_.get_executor(),
              [self]() -> asio::awaitable<void> {
                co_await self->RouteWaitingHeads();
                self->Flush();
              },
              TaskCompletion([self] { self->Close(); }));
        } catch (const std::bad_alloc&) {
          self->Close();
        }
      });
      route_posted_ = true;
    } catch (const std::bad_alloc&) {
      Close();
    }
  }

  // Routes the stream at the head. A route that waits for the core takes long (`start` reads its
  // body and hashes a file, and both wait for a turn at the core slot), so it runs as a task of its
  // own on the workers, and the heads behind it are routed meanwhile; any other request is
  // answered in place, without a trip through the queue.
  asio::awaitable<void> Route(int32_t stream_id) {
    auto found = streams_.find(stream_id);
    if (found == streams_.end()) co_return;  // reset by the client meanwhile
    Stream& stream = found->second;
    if (stream.header_list_too_large) {
      co_return;  // answered already, while its head was still arriving
    } else if (stream.head.target_too_long()) {
      Answer(stream_id, Reply{414, std::nullopt, {}});
    } else if (WaitsForTheCore(stream.head.request())) {
      stream.blocking = true;
      stream.busy = true;
      ++blocking_streams_;
      ticket_->Busy();
      stream.abandoned = std::make_shared<std::atomic<bool>>(false);
      // The socket is asked too: the reader may be far behind a client that has closed.
      stream.head.request().still_wanted = [abandoned = stream.abandoned, presence = presence_] {
        return !abandoned->load() && presence->StillThere();
      };
      auto self = shared_from_this();
      asio::co_spawn(workers_, ServeBlockingStream(self, stream_id, stream.head.request()),
                     TaskCompletion([self, stream_id] {
                       asio::dispatch(self->socket_.get_executor(), [self, stream_id] {
                         self->LaneTaskEnded(stream_id);
                         self->ResetStream(stream_id, NGHTTP2_INTERNAL_ERROR);
                         self->Flush();
                       });
                     }));
    } else {
      StreamBody body(shared_from_this(), stream_id);
      const Request request = stream.head.request();
      Reply reply = co_await RouteRequest(request, body, *routes_.operations, *routes_.lanes);
      Answer(stream_id, std::move(reply));
    }
  }

  static asio::awaitable<void> ServeBlockingStream(std::shared_ptr<Http2Connection> self, int32_t stream_id,
                                                   Request request) {
    // Off the connection's strand first, so that its other streams go on meanwhile.
    co_await asio::post(self->workers_, asio::use_awaitable);
    request.callers = self->ticket_->lane_callers();
    StreamBody body(self, stream_id);
    Reply reply = co_await RouteRequest(request, body, *self->routes_.operations, *self->routes_.lanes);
    asio::dispatch(self->socket_.get_executor(), [self, stream_id, reply = std::move(reply)]() mutable {
      self->LaneTaskEnded(stream_id);
      self->Answer(stream_id, std::move(reply));
    });
  }

  void Answer(int32_t stream_id, Reply reply) {
    auto found = streams_.find(stream_id);
    if (phase_ == Phase::Closed || found == streams_.end()) return;  // the client reset the stream meanwhile
    Stream& stream = found->second;
    ForStream(stream_id, [&] {
      StopHolding(stream_id, stream);
      ReplyHead shaped = ShapeReply(std::move(reply), stream.head.is_head(), std::chrono::system_clock::now());
      const std::string status = std::to_string(shaped.status);
      std::vector<nghttp2_nv> fields{HeaderField(":status", status)};
      if (shaped.content_type) fields.push_back(HeaderField("content-type", *shaped.content_type));
      fields.push_back(HeaderField("date", shaped.date));
      fields.push_back(HeaderField("content-length", shaped.content_length));
      nghttp2_data_provider provider{};
      provider.source.ptr = &stream;
      provider.read_callback = ReadReplyBody;
      if (nghttp2_submit_response(session_.get(), stream_id, fields.data(), fields.size(),
                                  shaped.body.empty() ? nullptr : &provider) != 0) {
        ResetStream(stream_id, NGHTTP2_INTERNAL_ERROR);  // refused: the stream cannot be answered
        return;
      }
      unsent_reply_bytes_ += shaped.body.size();
      stream.weight = ticket_->Weigh(shaped.body);
      stream.reply_body = std::move(shaped.body);
      ticket_->MakeRoom();
    });
    ticket_->Touch();
    Flush();
  }

  // "100 Continue", which the client waits for before it sends the body. A stream that cannot
  // take it is reset, and its reader learns so when the stream closes.
  void SubmitContinue(int32_t stream_id) {
    const nghttp2_nv status = HeaderField(":status", "100");
    if (nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, stream_id, nullptr, &status, 1, nullptr) < 0) {
      ResetStream(stream_id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // The reply is decided: a body that nobody took is discarded from now on, and what was held
  // of it goes, its credit returned.
  void StopHolding(int32_t stream_id, Stream& stream) {
    if (stream.body_use != BodyUse::Held) return;
    stream.body_use = BodyUse::Discarded;
    stream.discarded += stream.body.size();
    Consume(stream_id, stream.body.size());
    std::string().swap(stream.body);
  }

  // Returns `size` received bytes of `stream_id` to the client's flow-control credit.
  void Consume(int32_t stream_id, size_t size) {
    if (size > 0 && nghttp2_session_consume(session_.get(), stream_id, size) != 0) {
      ResetStream(stream_id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // The body of `stream` has ended: a waiting reader gets it.
  void EndBody(Stream& stream) {
    stream.body_ended = true;
    if (stream.reader) {
      // Its start goes on with the body in hand: the connection is busy again.
      if (stream.blocking && !std::exchange(stream.busy, true)) ticket_->Busy();
      Complete(std::move(*stream.reader), BodyRead::Bytes(std::move(stream.body)));
      stream.reader.reset();
    }
  }

  // Sends what the session has to say, unless a write is under way or the connection is closed.
  // What the socket takes at once leaves here; only the rest goes to a writing task, and
  // reading waits until it has gone.
  void Flush() noexcept {
    if (writer_.writing() || phase_ == Phase::Closed) return;
    try {
      const Http2Writer::Sent sent = writer_.SendWhatFits();
      if (sent == Http2Writer::Sent::Part) {
        if (writer_.session_failed() && phase_ == Phase::Open) phase_ = Phase::Draining;  // read no more
        auto self = shared_from_this();
        asio::co_spawn(socket_.get_executor(), WriteRest(self), TaskCompletion([self] { self->Close(); }));
      } else {
        AfterWriting(sent);
      }
    } catch (const std::bad_alloc&) {
      Close();
    }
  }

  static asio::awaitable<void> WriteRest(std::shared_ptr<Http2Connection> self) {
    self->AfterWriting(co_await self->writer_.WriteRest());
  }

  // Everything the session had to say has gone (or the socket failed): a connection that is
  // ending closes, and heads that waited for replies to leave are routed.
  void AfterWriting(Http2Writer::Sent sent) noexcept {
    if (sent == Http2Writer::Sent::Failed) {
      Close();
      return;
    }
    if (writer_.session_failed() && phase_ == Phase::Open) phase_ = Phase::Draining;
    if (phase_ != Phase::Open ||
        (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get()))) {
      Close();
      return;
    }
    MayRouteLater();
  }

  // Open -> Draining: the reader has stopped; what is still to send goes, then the socket closes.
  void Drain() noexcept {
    if (phase_ != Phase::Open) {
      if (phase_ == Phase::Draining && !writer_.writing()) Close();
      return;
    }
    phase_ = Phase::Draining;
    if (session_) {
      Flush();
    } else {
      Close();
    }
  }

  // -> Closed. Every stream is released; they stay in the table for nghttp2, which may still
  // be in a callback for one of them.
  void Close() noexcept {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    presence_->Closing();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    // A write waiting on a full socket ends first: Windows ends a closed socket's operations
    // itself, but Wine may leave that write unfinished until the peer goes, and this connection
    // would keep its replies (log snapshots) charged.
    if (writer_.socket_full()) socket_.cancel(ignored);
    socket_.close(ignored);
    writer_.Cancel();
    for (auto& [id, stream] : streams_) Release(id, stream, "the connection was closed");
    EndSession();
  }

  // A closed connection may live on for long, kept by a lane task that waits its turn (a start
  // queued behind others' hashing): its session's frames and tables go now, so that shedding it
  // gives back what it held. Not here and now, though: Close may be called from inside one of
  // nghttp2's callbacks, so the session ends in a task of its own on the strand.
  void EndSession() noexcept {
    try {
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->writer_.set_session(nullptr);
        self->session_.reset();
      });
    } catch (const std::bad_alloc&) {
      // Out of memory: the session goes with the connection.
    }
  }

  // Gives back what `stream` holds on others' behalf, once, when it closes or its connection
  // does: a start hashing for it stops, a route reading its body learns that it will not come
  // (`why`, then `detail`), and the connection's bounds and credit get back what it counted.
  void Release(int32_t stream_id, Stream& stream, std::string_view why, std::string_view detail = {}) noexcept {
    if (std::exchange(stream.released, true)) return;
    if (stream.abandoned) stream.abandoned->store(true);
    if (std::exchange(stream.busy, false)) ticket_->Done();
    unsent_reply_bytes_ -= stream.reply_body.size() - stream.sent;
    stream.weight.Reset();
    KeepChargedForItsTask(stream_id, stream);
    stream.held.Reset();
    if (stream.reader) FailRead(std::move(*stream.reader), why, detail);
    stream.reader.reset();
    // What was held and never taken goes back to the connection's credit.
    if (stream.body_use == BodyUse::Held && !stream.body.empty()) {
      nghttp2_session_consume_connection(session_.get(), stream.body.size());
    }
    // Its charge has gone, so its bytes go too: a closed connection keeps its streams until it
    // ends, and its bodies would otherwise outlive their charge and let others read past the
    // budget meanwhile.
    std::string().swap(stream.body);
  }

  // A lane stream that closes while its task runs: the task keeps what it read (a start's path
  // and argument, up to a body's worth) until a lane thread takes it, which may be long after,
  // so the stream's charge stays with the connection until then (LaneTaskEnded).
  void KeepChargedForItsTask(int32_t stream_id, Stream& stream) noexcept {
    if (!stream.blocking || stream.held.bytes() == 0) return;
    try {
      HeldCharge kept(&ticket_->account());
      std::swap(kept, stream.held);
      charges_of_tasks_left_.emplace(stream_id, std::move(kept));
    } catch (const std::bad_alloc&) {
      // Out of memory: the charge goes with the stream, as it would have without its task.
    }
  }

  // A lane stream's task has ended (answered, or failed): its stream, if still open, no longer
  // keeps the connection busy, nothing is kept charged for it, and the heads that waited for a
  // lane slot may be routed.
  void LaneTaskEnded(int32_t stream_id) noexcept {
    --blocking_streams_;
    charges_of_tasks_left_.erase(stream_id);
    if (auto found = streams_.find(stream_id); found != streams_.end()) {
      found->second.blocking = false;
      if (std::exchange(found->second.busy, false)) ticket_->Done();
    }
    MayRouteLater();
  }

  // Ends one stream with RST_STREAM: what a refused submit or a failure while serving it ends.
  // Only queued, for the caller to flush. When even the reset cannot be queued (out of memory),
  // the connection closes: false then, as on a closed connection.
  bool ResetStream(int32_t stream_id, uint32_t error_code) noexcept {
    if (phase_ == Phase::Closed) return false;
    if (nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error_code) == 0) return true;
    Close();
    return false;
  }

  // Runs work for one stream. Running out of memory ends that stream, or the connection when
  // even the reset cannot be queued; nothing thrown crosses nghttp2's C frames or leaves a
  // handler on the strand. The answer is what an nghttp2 callback returns: a connection that
  // has closed stops nghttp2.
  template <class Work>
  int ForStream(int32_t stream_id, Work&& work) noexcept {
    try {
      work();
    } catch (const std::bad_alloc&) {
      ResetStream(stream_id, NGHTTP2_INTERNAL_ERROR);
    }
    return phase_ == Phase::Closed ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
  }

  // nghttp2's callbacks (below), over the connection that the session was made for and the
  // stream that a frame is on. They only record what arrived; routing and answering come after
  // nghttp2_session_mem_recv has returned.
  static const nghttp2_session_callbacks& Callbacks();
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void* user_data);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t name_length,
                      const uint8_t* value, size_t value_length, uint8_t flags, void* user_data);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t length,
                         void* user_data);
  static int OnFrame(nghttp2_session*, const nghttp2_frame*, void* user_data);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data);
  static int OnFrameSent(nghttp2_session*, const nghttp2_frame*, void* user_data);
  static ssize_t ReadReplyBody(nghttp2_session*, int32_t stream_id, uint8_t* buffer, size_t length, uint32_t* flags,
                               nghttp2_data_source* source, void* user_data);

  tcp::socket socket_;
  const Routing routes_;
  asio::any_io_executor workers_;
  std::uint16_t own_port_;
  std::shared_ptr<ConnectionTicket> ticket_;
  std::shared_ptr<ClientPresence> presence_;  // for lane tasks' still_wanted
  nghttp2_mem memory_{};                      // charged to the ticket's account, which outlives the session
  UniqueSession session_;
  std::map<int32_t, Stream> streams_;
  // Streams whose heads are complete, in order, until they are routed.
  WaitingHeads waiting_heads_;
  bool routing_ = false;
  bool route_posted_ = false;  // a MayRouteLater task is on its way
  // The connection's bounds (see kOutputBudget and the rest).
  size_t unsent_reply_bytes_ = 0;
  size_t blocking_streams_ = 0;  // lane tasks running, their streams open or not
  // The charges of streams that closed while their lane tasks ran (KeepChargedForItsTask).
  std::map<int32_t, HeldCharge> charges_of_tasks_left_;
  std::array<int32_t, kRememberedResets> our_resets_{};  // the latest, in a ring
  size_t resets_seen_ = 0;
  int32_t answered_early_ = 0;  // a stream answered while nghttp2 paused in its head
  Http2FrameScanner frames_;    // where the bytes received stand among frames (see Feed)
  Http2Writer writer_;
  Phase phase_ = Phase::Open;
};

asio::awaitable<BodyRead> StreamBody::ReadAll() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(BodyRead)>(
      [connection = connection_, stream_id = stream_id_](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        asio::dispatch(connection->get_executor(),
                       [connection, stream_id, executor, handler = std::move(handler)]() mutable {
                         connection->BeginReading(stream_id, BodyReader{executor, std::move(handler)});
                       });
      },
      asio::use_awaitable);
}

Http2Connection& ConnectionOf(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

// The stream of ours that `stream_id` is, if any: each is the stream's user data from its first
// HEADERS frame on.
Stream* StreamOf(nghttp2_session* session, int32_t stream_id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
}

std::string_view TextOf(const uint8_t* bytes, size_t length) { return {reinterpret_cast<const char*>(bytes), length}; }

// A request's head begins: its stream is taken on, unless as many are open as a connection may
// hold.
int Http2Connection::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Connection& connection = ConnectionOf(user_data);
  const int32_t id = frame->hd.stream_id;
  if (connection.streams_.size() >= kMaxOpenStreams) {
    // nghttp2 then skips the header block; the client may try the request again later.
    return connection.ResetStream(id, NGHTTP2_REFUSED_STREAM) ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE
                                                              : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return connection.ForStream(id, [&] {
    Stream& stream =
        connection.streams_.try_emplace(id, connection.own_port_, connection.ticket_->account()).first->second;
    nghttp2_session_set_stream_user_data(session, id, &stream);
  });
}

// One field of a request's head: what routing needs is kept, and the web-origin guard sees each.
int Http2Connection::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                              size_t name_length, const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not looked at
  Http2Connection& connection = ConnectionOf(user_data);
  const int32_t id = frame->hd.stream_id;
  Stream* stream = StreamOf(session, id);
  if (!stream) return 0;
  // Once answered, the rest of the list costs nothing: nghttp2 decodes what remains of the
  // block, to keep its table in step, but neither checks nor hands over another field.
  if (stream->header_list_too_large) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // Counted as HTTP/2 counts a header list: name, value and 32 bytes of overhead each.
  stream->header_list_size += name_length + value_length + 32;
  if (stream->header_list_size > kMaxHeaderList) {
    stream->header_list_too_large = true;
    // 431 now, while the head is still arriving: nghttp2 pauses here, Feed sends the reply
    // and resets the stream (NO_ERROR) before the rest of the block is taken.
    const nghttp2_nv status = HeaderField(":status", "431");
    if (nghttp2_submit_response(session, id, &status, 1, nullptr) != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    connection.answered_early_ = id;
    return NGHTTP2_ERR_PAUSE;
  }

  const std::string_view key = TextOf(name, name_length), text = TextOf(value, value_length);
  return connection.ForStream(id, [&] {
    if (!stream->head.Take(key, text, stream->held)) throw std::bad_alloc();
  });
}

// Body bytes of a stream, kept, read or discarded as its BodyUse says.
int Http2Connection::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                                 size_t length, void* user_data) {
  Http2Connection& connection = ConnectionOf(user_data);
  return connection.ForStream(stream_id, [&] {
    Stream* stream = StreamOf(session, stream_id);
    if (!stream) {
      connection.Consume(stream_id, length);
      return;
    }
    switch (stream->body_use) {
      case BodyUse::Held:  // its credit returns once routing has decided
        if (!AppendCharged(stream->body, TextOf(data, length), stream->held, kMaxRequestBody)) throw std::bad_alloc();
        break;
      case BodyUse::Read:
        connection.Consume(stream_id, length);
        if (length > kMaxRequestBody - stream->body.size()) {
          // Past the limit: what came is dropped, the reader learns it, the rest is discarded.
          stream->body_use = BodyUse::Discarded;
          stream->body_too_large = true;
          stream->discarded += stream->body.size() + length;
          std::string().swap(stream->body);
          if (stream->reader) {
            Complete(std::move(*stream->reader), BodyRead::TooLarge());
            stream->reader.reset();
          }
          break;
        }
        if (!AppendCharged(stream->body, TextOf(data, length), stream->held, kMaxRequestBody)) throw std::bad_alloc();
        break;
      case BodyUse::Discarded:
        stream->discarded += length;
        connection.Consume(stream_id, length);
        break;
    }
  });
}

// A whole frame has been taken apart: a head is ready for routing, a body may have ended.
int Http2Connection::OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  Http2Connection& connection = ConnectionOf(user_data);
  const bool is_headers = frame->hd.type == NGHTTP2_HEADERS;
  if (!is_headers && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* stream = StreamOf(session, frame->hd.stream_id);
  if (!stream) return 0;
  return connection.ForStream(frame->hd.stream_id, [&] {
    // A complete request head is routed as soon as this read has been taken apart.
    if (is_headers && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      connection.waiting_heads_.Add(frame->hd.stream_id, WaitsForTheCore(stream->head.request()));
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) connection.EndBody(*stream);
  });
}

// A stream has closed (answered, reset by either side, or its connection ended): it is released
// and forgotten.
int Http2Connection::OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code, void* user_data) {
  Http2Connection& connection = ConnectionOf(user_data);
  Stream* stream = StreamOf(session, stream_id);
  if (!stream) return 0;
  connection.Release(stream_id, *stream, "the stream was reset: ", nghttp2_http2_strerror(error_code));
  connection.streams_.erase(stream_id);
  return 0;
}

// Resets are remembered (see Feed), and a 413 for a body too large is followed by one.
int Http2Connection::OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  Http2Connection& connection = ConnectionOf(user_data);
  const int32_t id = frame->hd.stream_id;
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    connection.our_resets_[connection.resets_seen_++ % kRememberedResets] = id;
    return 0;
  }
  // A body too large to read has its 413; the client may stop sending the rest.
  const bool reply_ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
                           (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA);
  if (!reply_ended) return 0;
  const Stream* stream = StreamOf(session, id);
  if (!stream || !stream->body_too_large) return 0;
  return connection.ResetStream(id, NGHTTP2_NO_ERROR) ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

// The next piece of a reply's body, for nghttp2 to send in a DATA frame; the source is the
// stream that Answer submitted.
ssize_t Http2Connection::ReadReplyBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                                       nghttp2_data_source* source, void* user_data) {
  Http2Connection& connection = ConnectionOf(user_data);
  Stream& stream = *static_cast<Stream*>(source->ptr);
  size_t count = std::min(length, stream.reply_body.size() - stream.sent);
  std::memcpy(buffer, stream.reply_body.view().data() + stream.sent, count);
  stream.sent += count;
  connection.unsent_reply_bytes_ -= count;
  if (stream.sent == stream.reply_body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    stream.weight.Reset();
    stream.reply_body = {};
    stream.sent = 0;
  }
  return static_cast<ssize_t>(count);
}

// The callback table, built once for every connection.
const nghttp2_session_callbacks& Http2Connection::Callbacks() {
  static const UniqueCallbacks table = [] {
    UniqueCallbacks callbacks;
    if (nghttp2_session_callbacks_new(callbacks.put()) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), OnFrameSent);
    return callbacks;
  }();
  return *table.get();
}

// The session options, the same for every connection: closed streams are forgotten at once,
// and flow-control credit returns only as the connection consumes or discards data.
const nghttp2_option& SessionOption() {
  static const UniqueOption option = [] {
    UniqueOption made;
    if (nghttp2_option_new(made.put()) != 0) throw std::bad_alloc();
    nghttp2_option_set_max_continuations(made.get(), kMaxContinuations);
    nghttp2_option_set_no_closed_streams(made.get(), 1);
    nghttp2_option_set_no_auto_window_update(made.get(), 1);
    return made;
  }();
  return *option.get();
}

}  // namespace

asio::awaitable<void> ServeHttp2(tcp::socket socket, ReadBuffer buffer, Routing routing, asio::any_io_executor workers,
                                 std::uint16_t own_port, std::shared_ptr<ConnectionTicket> ticket) {
  auto connection =
      std::make_shared<Http2Connection>(std::move(socket), routing, std::move(workers), own_port, std::move(ticket));
  co_await connection->Run(std::move(buffer));
}

}  // namespace orvalink::hub
