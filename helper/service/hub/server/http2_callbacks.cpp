#include <cstring>

#include "server/http2_session.h"

// What nghttp2 calls while it takes a connection's frames apart.
namespace orvalink::hub::http2 {
namespace {

Http2Connection& ConnectionOf(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

// The stream of ours that `stream_id` is, if any: each is the stream's user data from its first
// HEADERS frame on.
Stream* StreamOf(nghttp2_session* session, int32_t stream_id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
}

std::string_view TextOf(const uint8_t* bytes, size_t length) { return {reinterpret_cast<const char*>(bytes), length}; }

}  // namespace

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
        connection.streams_.try_emplace(id, connection.own_port_, connection.guard_.account()).first->second;
    nghttp2_session_set_stream_user_data(session, id, &stream);
    // A stream costs what it is as well as what it keeps: up to kMaxOpenStreams of them.
    if (!stream.held.Grow(sizeof(Stream))) throw std::bad_alloc();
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

// Body bytes of a stream, kept, read or discarded as its BodyBuffer's use says.
int Http2Connection::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                                 size_t length, void* user_data) {
  Http2Connection& connection = ConnectionOf(user_data);
  return connection.ForStream(stream_id, [&] {
    Stream* stream = StreamOf(session, stream_id);
    if (!stream) {
      connection.Consume(stream_id, length);
      return;
    }
    const bool was_too_large = stream->body.too_large();
    connection.Consume(stream_id, stream->body.Arrive(TextOf(data, length), stream->held));
    // Past the limit of a read body, the reader learns it.
    if (stream->body.too_large() && !was_too_large && stream->reader) {
      Complete(std::move(*stream->reader), BodyRead::TooLarge());
      stream->reader.reset();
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
  if (!stream || !stream->body.too_large()) return 0;
  return connection.ResetStream(id, NGHTTP2_NO_ERROR) ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

// The next piece of a reply's body, for nghttp2 to send in a DATA frame; the source is the
// stream that Answer submitted.
ssize_t Http2Connection::ReadReplyBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                                       nghttp2_data_source* source, void* user_data) {
  Http2Connection& connection = ConnectionOf(user_data);
  Stream& stream = *static_cast<Stream*>(source->ptr);
  size_t count = std::min(length, stream.reply_body.size() - stream.sent);
  stream.reply_body.CopyOut(stream.sent, {reinterpret_cast<char*>(buffer), count});
  stream.sent += count;
  stream.weight.Taken(stream.sent);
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

}  // namespace orvalink::hub::http2
