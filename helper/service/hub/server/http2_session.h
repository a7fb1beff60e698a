#pragma once

// An HTTP/2 connection and its streams, shared by the two files that make it:
// http2_connection.cpp (reading, routing, answering, writing) and http2_callbacks.cpp (what
// nghttp2 calls while it takes frames apart). Nothing else includes this.

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pure/body_buffer.h"
#include "pure/http2_frame_scanner.h"
#include "pure/lane_ledger.h"
#include "pure/request_head.h"
#include "pure/route_table.h"
#include "pure/waiting_heads.h"
#include "server/connection_guard.h"
#include "server/http2_writer.h"
#include "unique_resource.h"

namespace orvalink::hub::http2 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

inline constexpr uint32_t kInitialStreamWindow = 1048576;
inline constexpr int32_t kConnectionWindow = 1048576;
inline constexpr uint32_t kMaxFrameSize = 16384;
// What each read asks the socket for: a frame of the greatest size we accept.
inline constexpr size_t kReadChunk = kMaxFrameSize;
inline constexpr uint32_t kMaxHeaderList = 16777216;
// Room for a header list of the size we accept in frames of the size we accept, and a little
// more so that a list just over the limit is answered 431 rather than cut off. Debian's bound
// on CONTINUATION frames stays in force, only raised to that size.
inline constexpr size_t kMaxContinuations = 2 * (kMaxHeaderList / kMaxFrameSize);

// What one connection may make the helper hold:
// - replies not yet sent: past this many bytes, new streams wait to be routed (a peer that does
//   not read holds at most this, and one reply more);
inline constexpr size_t kOutputBudget = 4 * 1048576;
// - bytes handed to the socket at once (Http2Writer::kMaxWriteBatch); while they do not leave,
//   nothing more is read;
// - streams open at once: a stream past this is refused (REFUSED_STREAM), and may be retried;
inline constexpr size_t kMaxOpenStreams = 256;
// - streams of routes that wait for the core (starts and stops in flight, bodies read): more wait.
//   Each counts until its task has ended (LaneLedger).
inline constexpr size_t kMaxBlockingStreams = 8;
// Streams we reset ourselves, remembered so that frames the peer sent before it learnt of the
// reset are ignored rather than taken for frames on a closed stream.
inline constexpr size_t kRememberedResets = 64;

// nghttp2's objects, each with its one owner.
using UniqueSession = UniqueResource<nghttp2_session*, &nghttp2_session_del, 0>;
using UniqueCallbacks = UniqueResource<nghttp2_session_callbacks*, &nghttp2_session_callbacks_del, 0>;
using UniqueOption = UniqueResource<nghttp2_option*, &nghttp2_option_del, 0>;

// A header field of a reply. Names are lower-case literals, so nghttp2 need not copy them; it
// copies the value.
nghttp2_nv HeaderField(std::string_view name, std::string_view value);

// A route waiting for a whole body, and where it runs.
struct BodyReader {
  asio::any_io_executor executor;
  asio::any_completion_handler<void(BodyRead)> handler;
};

// Hands `read` to the route that waits for it, on the route's own executor.
void Complete(BodyReader reader, BodyRead read);

// Tells a route waiting for a body that it will not come, and why (`why`, then `detail`).
void FailRead(BodyReader reader, std::string_view why, std::string_view detail = {}) noexcept;

// One request stream, from its first HEADERS frame until nghttp2 closes it.
struct Stream {
  Stream(std::uint16_t own_port, BudgetAccount& account) : head(own_port), held(&account), body(kMaxRequestBody) {}

  // The head.
  RequestHead head;
  size_t header_list_size = 0;
  bool header_list_too_large = false;  // answered 431 at once; the rest of its block is skipped
  // Set once the client has gone (reset, or the connection ended): a start hashing for it stops.
  std::shared_ptr<std::atomic<bool>> abandoned;
  bool blocking = false;             // its lane task runs: counted in kMaxBlockingStreams until the task ends
  ConnectionGuard::Routing on_lane;  // while blocking, unless waiting for its body
  HeldCharge held;                   // what it keeps of its head and its body
  // The body (held up to the stream's window, 1 MiB). One too large to read gets 413, then the
  // stream is reset (NO_ERROR) and the rest dropped.
  BodyBuffer body;
  std::optional<BodyReader> reader;  // `start`, waiting for the end of the body
  // The reply being sent, and how much of its body has gone.
  SharedText reply_body;
  ConnectionGuard::ReplyWeight weight;  // of reply_body, until it has gone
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
                  ConnectionGuard guard)
      : socket_(std::move(socket)),
        routes_(routing),
        workers_(std::move(workers)),
        own_port_(own_port),
        guard_(std::move(guard)),
        presence_(std::make_shared<ClientPresence>(socket_)),
        writer_(socket_, guard_.Allocator()) {}

  // The reader's road: feed what arrives to the session, route each request whose head is
  // complete, send what the session has to say; until the client, a protocol error or a broken
  // socket ends the connection.
  asio::awaitable<void> Run(ReadBuffer buffer);

  asio::any_io_executor get_executor() { return socket_.get_executor(); }

  // `start` begins to read the body of `stream_id`; `reader` gets all of it at its end.
  void BeginReading(int32_t stream_id, BodyReader reader);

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

  bool Start();

  // Feeds received bytes to the session, routes the requests whose heads they completed, and
  // sends what the session has to say. False ends the connection (after a GOAWAY, if any).
  asio::awaitable<bool> Receive(std::span<const uint8_t> bytes);

  // Hands `bytes` to the session, stopping at each frame header first: a DATA or HEADERS frame on
  // a stream that has closed ends the connection with STREAM_CLOSED, which nghttp2 no longer
  // does once it forgets closed streams. Every client stream below the newest one that is not
  // open has closed; those we reset ourselves get a moment's grace (kRememberedResets), since
  // the client may have sent on them before it learnt of the reset.
  bool Feed(std::span<const uint8_t> bytes);

  // Serialises the frames queued before and with the reply just submitted for `stream_id` (only
  // small ones: replies' data waits behind them), then resets the stream: the reset must not
  // overtake the reply, which it would cancel.
  bool SendEarlyAnswer(int32_t stream_id);

  // What the connection's bounds let its waiting heads do now (kOutputBudget, kMaxBlockingStreams).
  WaitingHeads::Room RoomForHeads() const noexcept {
    return {unsent_reply_bytes_ <= kOutputBudget, lane_tasks_.has_room()};
  }
  auto StillOpen() const noexcept {
    return [this](int32_t stream_id) { return streams_.contains(stream_id); };
  }

  // Routes the waiting heads in order, one after another in this loop, as long as the
  // connection's bounds allow. The rest wait for a reply to leave or to be answered
  // (MayRouteLater).
  asio::awaitable<void> RouteWaitingHeads();

  // After a reply has left or been answered: heads that waited for that are routed, in a task
  // posted to the strand, never inline. Called from the end of a write or of an answer, which
  // routing itself reaches, so running it here would re-enter routing and, with a head that
  // still does not fit, recurse until the stack ran out. Only a head that fits now is worth the
  // task, so each task routes at least one.
  void MayRouteLater() noexcept;

  // Routes the stream at the head. A route that waits for the core takes long (`start` reads its
  // body and hashes a file, and both wait for a turn at the core slot), so it runs as a task of its
  // own on the workers, and the heads behind it are routed meanwhile; any other request is
  // answered in place, without a trip through the queue.
  asio::awaitable<void> Route(int32_t stream_id);

  static asio::awaitable<void> ServeBlockingStream(std::shared_ptr<Http2Connection> self, int32_t stream_id,
                                                   Request request);

  void Answer(int32_t stream_id, Reply reply);

  // "100 Continue", which the client waits for before it sends the body. A stream that cannot
  // take it is reset, and its reader learns so when the stream closes.
  void SubmitContinue(int32_t stream_id);

  // Returns `size` received bytes of `stream_id` to the client's flow-control credit.
  void Consume(int32_t stream_id, size_t size);

  // The body of `stream` has ended: a waiting reader gets it.
  void EndBody(Stream& stream);

  // Sends what the session has to say, unless a write is under way or the connection is closed.
  // What the socket takes at once leaves here; only the rest goes to a writing task, and
  // reading waits until it has gone.
  void Flush() noexcept;

  static asio::awaitable<void> WriteRest(std::shared_ptr<Http2Connection> self) {
    self->AfterWriting(co_await self->writer_.WriteRest());
  }

  // Everything the session had to say has gone (or the socket failed): a connection that is
  // ending closes, and heads that waited for replies to leave are routed.
  void AfterWriting(Http2Writer::Sent sent) noexcept;

  // Open -> Draining: the reader has stopped; what is still to send goes, then the socket closes.
  void Drain() noexcept;

  // -> Closed. Every stream is released; they stay in the table for nghttp2, which may still
  // be in a callback for one of them.
  void Close() noexcept;

  // A closed connection may live on for long, kept by a lane task that waits its turn (a start
  // queued behind others' hashing): its session's frames and tables go now, so that shedding it
  // gives back what it held. Not here and now, though: Close may be called from inside one of
  // nghttp2's callbacks, so the session ends in a task of its own on the strand.
  void EndSession() noexcept;

  // Gives back what `stream` holds on others' behalf, once, when it closes or its connection
  // does: a start hashing for it stops, a route reading its body learns that it will not come
  // (`why`, then `detail`), and the connection's bounds and credit get back what it counted.
  void Release(int32_t stream_id, Stream& stream, std::string_view why, std::string_view detail = {}) noexcept;

  // A lane stream's task has ended (answered, or failed): its stream, if still open, no longer
  // keeps the connection busy, nothing is kept charged for it, and the heads that waited for a
  // lane slot may be routed.
  void LaneTaskEnded(int32_t stream_id) noexcept;

  // Ends one stream with RST_STREAM: what a refused submit or a failure while serving it ends.
  // Only queued, for the caller to flush. When even the reset cannot be queued (out of memory),
  // the connection closes: false then, as on a closed connection.
  bool ResetStream(int32_t stream_id, uint32_t error_code) noexcept;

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

  // nghttp2's callbacks (http2_callbacks.cpp), over the connection that the session was made
  // for and the stream that a frame is on. They only record what arrived; routing and answering
  // come after nghttp2_session_mem_recv has returned.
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
  ConnectionGuard guard_;                     // outlives the session and the streams, which it charges
  std::shared_ptr<ClientPresence> presence_;  // for lane tasks' still_wanted
  nghttp2_mem memory_{};
  UniqueSession session_;
  std::map<int32_t, Stream> streams_;
  // Streams whose heads are complete, in order, until they are routed.
  WaitingHeads waiting_heads_;
  bool routing_ = false;
  bool route_posted_ = false;  // a MayRouteLater task is on its way
  // The connection's bounds (see kOutputBudget and the rest).
  size_t unsent_reply_bytes_ = 0;
  LaneLedger lane_tasks_{kMaxBlockingStreams};
  std::array<int32_t, kRememberedResets> our_resets_{};  // the latest, in a ring
  size_t resets_seen_ = 0;
  int32_t answered_early_ = 0;  // a stream answered while nghttp2 paused in its head
  Http2FrameScanner frames_;    // where the bytes received stand among frames (see Feed)
  Http2Writer writer_;
  Phase phase_ = Phase::Open;
};

}  // namespace orvalink::hub::http2
