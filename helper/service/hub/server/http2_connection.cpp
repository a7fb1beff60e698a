#include "server/http2_connection.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "server/http2_session.h"
#include "server/task_completion.h"

namespace orvalink::hub {
namespace http2 {

// A header field of a reply. Names are lower-case literals, so nghttp2 need not copy them; it
// copies the value.
nghttp2_nv HeaderField(std::string_view name, std::string_view value) {
  auto bytes = [](std::string_view text) { return reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())); };
  return {bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME};
}

void Complete(BodyReader reader, BodyRead read) {
  asio::post(reader.executor, [handler = std::move(reader.handler), read = std::move(read)]() mutable {
    std::move(handler)(std::move(read));
  });
}

void FailRead(BodyReader reader, std::string_view why, std::string_view detail) noexcept {
  try {
    Complete(std::move(reader), BodyRead::Failed(std::string(why).append(detail)));
  } catch (...) {
    // Out of memory: the handler is dropped, and its route with it.
  }
}

asio::awaitable<void> Http2Connection::Run(ReadBuffer buffer) {
  struct DrainOnExit {
    Http2Connection& connection;
    ~DrainOnExit() { connection.Drain(); }
  } drain_on_exit{*this};
  guard_.EndsBy([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Close();
  });

  if (!Start()) co_return;
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);  // see Http2Writer
  auto pending = buffer.data();
  if (!co_await Receive({static_cast<const uint8_t*>(pending.data()), pending.size()})) co_return;
  // What the first read needed goes; from now on the session reads a frame's worth at a time.
  buffer.clear();
  buffer.shrink_to_fit();
  while (phase_ == Phase::Open &&
         (nghttp2_session_want_read(session_.get()) || nghttp2_session_want_write(session_.get()))) {
    // A peer that does not read what we send gets nothing more read from it meanwhile.
    if (writer_.socket_full()) {
      co_await writer_.UntilDrained();
      continue;
    }
    // Nor from one of the biggest holders while the budget is tight.
    if (!co_await guard_.MayRead(socket_, buffer, kReadChunk,
                                 [this] { return phase_ != Phase::Open || PeerHasGone(socket_); })) {
      break;
    }
    auto [error, read] = co_await socket_.async_read_some(buffer.prepare(kReadChunk), kNoThrow);
    if (error) break;
    buffer.commit(read);
    const auto received = buffer.data();
    if (!co_await Receive({static_cast<const uint8_t*>(received.data()), received.size()})) break;
    buffer.clear();
  }
}

void Http2Connection::BeginReading(int32_t stream_id, BodyReader reader) {
  auto found = streams_.find(stream_id);
  if (phase_ == Phase::Closed || found == streams_.end()) {
    FailRead(std::move(reader), "the stream was closed before its body was read");
    return;
  }
  Stream& stream = found->second;
  ForStream(stream_id, [&] {
    // A body announced too long, or already longer than the limit, is refused unread.
    if (stream.head.BodyTooLargeToRead(stream.body.size())) {
      Consume(stream_id, stream.body.Refuse());
      Complete(std::move(reader), BodyRead::TooLarge());
      return;
    }
    Consume(stream_id, stream.body.BeginRead());
    stream.reader.emplace(std::move(reader));
    if (stream.body.ended()) {
      EndBody(stream);
      return;
    }
    // A stalled body holds nothing the connection table must spare.
    stream.on_lane.Reset();
    if (stream.head.expects_continue()) SubmitContinue(stream_id);
  });
  Flush();
}

bool Http2Connection::Start() {
  // nghttp2 leaves a freed pointer behind when it fails, so the session is owned once made.
  nghttp2_session* session = nullptr;
  memory_ = guard_.SessionMemory();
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

asio::awaitable<bool> Http2Connection::Receive(std::span<const uint8_t> bytes) {
  if (phase_ == Phase::Closed || !Feed(bytes)) co_return false;
  co_await RouteWaitingHeads();
  Flush();
  co_return true;
}

bool Http2Connection::Feed(std::span<const uint8_t> bytes) {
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

bool Http2Connection::SendEarlyAnswer(int32_t stream_id) {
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

asio::awaitable<void> Http2Connection::RouteWaitingHeads() {
  if (routing_) co_return;
  routing_ = true;
  while (phase_ != Phase::Closed) {
    const auto next = waiting_heads_.TakeNext(RoomForHeads(), StillOpen());
    if (!next) break;
    co_await Route(*next);
  }
  routing_ = false;
}

void Http2Connection::MayRouteLater() noexcept {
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

asio::awaitable<void> Http2Connection::Route(int32_t stream_id) {
  auto found = streams_.find(stream_id);
  if (found == streams_.end()) co_return;  // reset by the client meanwhile
  Stream& stream = found->second;
  if (stream.header_list_too_large) {
    co_return;  // answered already, while its head was still arriving
  } else if (stream.head.target_too_long()) {
    Answer(stream_id, Reply{414, std::nullopt, {}});
  } else if (WaitsForTheCore(stream.head.request())) {
    stream.blocking = true;
    stream.on_lane = guard_.Route();
    lane_tasks_.Began();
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

asio::awaitable<void> Http2Connection::ServeBlockingStream(std::shared_ptr<Http2Connection> self, int32_t stream_id,
                                                           Request request) {
  // Off the connection's strand first, so that its other streams go on meanwhile.
  co_await asio::post(self->workers_, asio::use_awaitable);
  request.callers = self->guard_.lane_callers();
  StreamBody body(self, stream_id);
  Reply reply = co_await RouteRequest(request, body, *self->routes_.operations, *self->routes_.lanes);
  asio::dispatch(self->socket_.get_executor(), [self, stream_id, reply = std::move(reply)]() mutable {
    self->LaneTaskEnded(stream_id);
    self->Answer(stream_id, std::move(reply));
  });
}

void Http2Connection::Answer(int32_t stream_id, Reply reply) {
  auto found = streams_.find(stream_id);
  if (phase_ == Phase::Closed || found == streams_.end()) return;  // the client reset the stream meanwhile
  Stream& stream = found->second;
  ForStream(stream_id, [&] {
    Consume(stream_id, stream.body.StopHolding());  // a body that nobody took goes, its credit returned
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
    stream.weight = guard_.Weigh(shaped.body);
    stream.reply_body = std::move(shaped.body);
  });
  guard_.Answered();
  Flush();
}

void Http2Connection::SubmitContinue(int32_t stream_id) {
  const nghttp2_nv status = HeaderField(":status", "100");
  if (nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, stream_id, nullptr, &status, 1, nullptr) < 0) {
    ResetStream(stream_id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Connection::Consume(int32_t stream_id, size_t size) {
  if (size > 0 && nghttp2_session_consume(session_.get(), stream_id, size) != 0) {
    ResetStream(stream_id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Connection::EndBody(Stream& stream) {
  stream.body.End();
  if (stream.reader) {
    // Its start goes on with the body in hand: the connection is busy again.
    if (stream.blocking && !stream.on_lane) stream.on_lane = guard_.Route();
    Complete(std::move(*stream.reader), BodyRead::Bytes(stream.body.Take()));
    stream.reader.reset();
  }
}

void Http2Connection::Flush() noexcept {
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

void Http2Connection::AfterWriting(Http2Writer::Sent sent) noexcept {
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

void Http2Connection::Drain() noexcept {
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

void Http2Connection::Close() noexcept {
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

void Http2Connection::EndSession() noexcept {
  try {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->writer_.set_session(nullptr);
      self->session_.reset();
    });
  } catch (const std::bad_alloc&) {
    // Out of memory: the session goes with the connection.
  }
}

void Http2Connection::Release(int32_t stream_id, Stream& stream, std::string_view why,
                              std::string_view detail) noexcept {
  if (std::exchange(stream.released, true)) return;
  if (stream.abandoned) stream.abandoned->store(true);
  stream.on_lane.Reset();
  unsent_reply_bytes_ -= stream.reply_body.size() - stream.sent;
  stream.weight.Reset();
  if (stream.blocking) {
    try {
      // The stream's charge goes to the ledger; what may still arrive on it is charged anew.
      HeldCharge kept = guard_.Charge();
      std::swap(kept, stream.held);
      lane_tasks_.KeepUntilEnded(stream_id, std::move(kept));
    } catch (const std::bad_alloc&) {
      // Out of memory: the charge goes with the stream, as it would have without its task.
    }
  }
  stream.held.Reset();
  if (stream.reader) FailRead(std::move(*stream.reader), why, detail);
  stream.reader.reset();
  // Its charge has gone, so its bytes go too: a closed connection keeps its streams until it
  // ends, and its bodies would otherwise outlive their charge and let others read past the
  // budget meanwhile. What was held and never taken goes back to the connection's credit.
  if (const size_t held = stream.body.Drop(); held > 0) nghttp2_session_consume_connection(session_.get(), held);
}

void Http2Connection::LaneTaskEnded(int32_t stream_id) noexcept {
  lane_tasks_.Ended(stream_id);
  if (auto found = streams_.find(stream_id); found != streams_.end()) {
    found->second.blocking = false;
    found->second.on_lane.Reset();
  }
  MayRouteLater();
}

bool Http2Connection::ResetStream(int32_t stream_id, uint32_t error_code) noexcept {
  if (phase_ == Phase::Closed) return false;
  if (nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error_code) == 0) return true;
  Close();
  return false;
}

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

}  // namespace http2

boost::asio::awaitable<void> ServeHttp2(boost::asio::ip::tcp::socket socket, ReadBuffer buffer, Routing routing,
                                        boost::asio::any_io_executor workers, std::uint16_t own_port,
                                        ConnectionGuard guard) {
  auto connection = std::make_shared<http2::Http2Connection>(std::move(socket), routing, std::move(workers), own_port,
                                                             std::move(guard));
  co_await connection->Run(std::move(buffer));
}

}  // namespace orvalink::hub
