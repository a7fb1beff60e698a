#include "http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <map>
#include <memory>
#include <span>

#include "http_date.h"
#include "route_table.h"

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

// A whole request body that has already arrived.
class BufferedBody final : public RequestBody {
 public:
  explicit BufferedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<BodyRead> ReadAll() override { co_return BodyRead::Bytes(std::move(bytes_)); }

 private:
  std::string bytes_;
};

struct Stream {
  Request request;
  std::string body;
  size_t header_list_size = 0;
  bool header_list_too_large = false;
  // The reply being sent, and how much of its body has gone.
  std::string reply_body;
  size_t sent = 0;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, Operations& operations, asio::any_io_executor workers)
      : socket_(std::move(socket)), operations_(operations), workers_(std::move(workers)) {}

  ~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  // Reads frames until the client or a protocol error ends the connection.
  asio::awaitable<void> Run(boost::beast::flat_buffer buffer) {
    if (!Start()) co_return;
    auto pending = buffer.data();
    if (!Receive({static_cast<const uint8_t*>(pending.data()), pending.size()})) co_return;
    std::array<uint8_t, 16384> chunk;
    while (!closed_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
      auto [error, read] = co_await socket_.async_read_some(asio::buffer(chunk), kNoThrow);
      if (error) break;
      if (!Receive({chunk.data(), read})) break;
    }
    // Whatever is still being written (a GOAWAY, say) goes out before the socket closes.
    if (writing_) {
      close_after_flush_ = true;
    } else {
      Close();
    }
  }

 private:
  bool Start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_continuations(option, kMaxContinuations);
    int result = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (result != 0) return false;

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialStreamWindow},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
  }

  // Feeds received bytes to the session and sends what it has to say. False ends the connection.
  bool Receive(std::span<const uint8_t> bytes) {
    receiving_ = true;
    const auto result = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
    receiving_ = false;
    if (result < 0) {
      // A protocol error: let the GOAWAY go out, then end this connection only.
      Flush(true);
      return false;
    }
    Flush();
    return true;
  }

  // Starts the writer unless it runs already. The writer sends everything the session has.
  void Flush(bool then_close = false) {
    close_after_flush_ = close_after_flush_ || then_close;
    if (writing_ || closed_) {
      return;
    }
    writing_ = true;
    asio::co_spawn(socket_.get_executor(), Write(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> Write(std::shared_ptr<Http2Connection> self) {
    std::string out;
    for (;;) {
      out.clear();
      const uint8_t* data = nullptr;
      ssize_t size;
      while ((size = nghttp2_session_mem_send(self->session_, &data)) > 0) {
        out.append(reinterpret_cast<const char*>(data), size);
      }
      if (size < 0) self->close_after_flush_ = true;
      if (out.empty()) break;
      auto [error, written] = co_await asio::async_write(self->socket_, asio::buffer(out), kNoThrow);
      if (error) {
        self->Close();
        break;
      }
    }
    self->writing_ = false;
    if (self->close_after_flush_ ||
        (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_))) {
      self->Close();
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // The request of `stream_id` is complete: route it on a worker, answer on the connection's strand.
  void Dispatch(int32_t stream_id, Stream& stream) {
    if (stream.header_list_too_large) {
      Answer(stream_id, Reply{431, std::nullopt, {}});
      return;
    }
    auto self = shared_from_this();
    const bool may_block = MayBlock(stream.request);
    asio::co_spawn(
        workers_,
        [self, may_block, request = stream.request, body = std::move(stream.body)]() mutable -> asio::awaitable<Reply> {
          // A route that may block its thread leaves the connection's strand first, so that the
          // other streams go on; the others answer in place.
          if (may_block) co_await asio::post(self->workers_, asio::use_awaitable);
          BufferedBody buffered(std::move(body));
          co_return co_await RouteRequest(request, buffered, self->operations_);
        },
        [self, stream_id](std::exception_ptr failure, Reply reply) {
          if (failure) std::rethrow_exception(failure);  // a broken invariant ends the process
          // Straight on to the strand when it is free: no trip through the queue.
          asio::dispatch(self->socket_.get_executor(), [self, stream_id, reply = std::move(reply)]() mutable {
            self->Answer(stream_id, std::move(reply));
          });
        });
  }

  void Answer(int32_t stream_id, Reply reply) {
    auto found = streams_.find(stream_id);
    if (closed_ || found == streams_.end()) return;  // the client reset the stream meanwhile
    Stream& stream = found->second;
    stream.reply_body = std::move(reply.body);
    // nghttp2 copies the values when the response is submitted.
    const std::string status = std::to_string(reply.status);
    const std::string date = HttpDate(std::chrono::system_clock::now());
    const std::string length = std::to_string(stream.reply_body.size());
    std::vector<nghttp2_nv> headers;
    auto add = [&](std::string_view name, const std::string& value) {
      headers.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                         reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                         NGHTTP2_NV_FLAG_NO_COPY_NAME});
    };
    add(":status", status);
    if (reply.content_type) add("content-type", *reply.content_type);
    add("date", date);
    add("content-length", length);

    nghttp2_data_provider provider{};
    provider.read_callback = ReadReplyBody;
    // A reply to HEAD announces its body's length but carries no body.
    const bool body = !stream.reply_body.empty() && stream.request.method != "HEAD";
    nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(), body ? &provider : nullptr);
    // Replies made while a read is being taken apart go out together after it.
    if (!receiving_) Flush();
  }

  static Http2Connection& Self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  static ssize_t ReadReplyBody(nghttp2_session* session, int32_t stream_id, uint8_t* buffer, size_t length,
                               uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto found = Self(user_data).streams_.find(stream_id);
    if (found == Self(user_data).streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& stream = found->second;
    size_t count = std::min(length, stream.reply_body.size() - stream.sent);
    std::memcpy(buffer, stream.reply_body.data() + stream.sent, count);
    stream.sent += count;
    if (stream.sent == stream.reply_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    (void)session;
    return static_cast<ssize_t>(count);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Self(user_data).streams_.try_emplace(frame->hd.stream_id);
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                      const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
    auto found = Self(user_data).streams_.find(frame->hd.stream_id);
    if (found == Self(user_data).streams_.end()) return 0;
    Stream& stream = found->second;
    // Counted as HTTP/2 counts a header list: name, value and 32 bytes of overhead each.
    stream.header_list_size += name_length + value_length + 32;
    if (stream.header_list_size > kMaxHeaderList) stream.header_list_too_large = true;
    if (stream.header_list_too_large) return 0;

    std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":method") {
      stream.request.method = text;
    } else if (key == ":path") {
      stream.request.target = text;
    } else if (key == "content-type" && !stream.request.content_type) {
      stream.request.content_type.emplace(text);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
                         void* user_data) {
    auto found = Self(user_data).streams_.find(stream_id);
    if (found != Self(user_data).streams_.end()) {
      found->second.body.append(reinterpret_cast<const char*>(data), length);
    }
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto found = Self(user_data).streams_.find(frame->hd.stream_id);
      if (found != Self(user_data).streams_.end()) Self(user_data).Dispatch(frame->hd.stream_id, found->second);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    Self(user_data).streams_.erase(stream_id);
    return 0;
  }

  tcp::socket socket_;
  Operations& operations_;
  asio::any_io_executor workers_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  bool receiving_ = false;
  bool writing_ = false;
  bool close_after_flush_ = false;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> ServeHttp2(tcp::socket socket, boost::beast::flat_buffer buffer, Operations& operations,
                                 asio::any_io_executor workers) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), operations, std::move(workers));
  co_await connection->Run(std::move(buffer));
}

}  // namespace orvalink::hub
