#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "server/charged_memory.h"

namespace orvalink::hub {

// Sends what an nghttp2 session has to say on a non-blocking socket. What the socket takes at
// once leaves at once, without a task or an overlapped completion; only the rest waits for
// WriteRest, and at most one batch of it is held: the rest stays in the session.
class Http2Writer {
 public:
  // Bytes serialised and handed to the socket at once.
  static constexpr std::size_t kMaxWriteBatch = 65536;

  enum class Sent {
    All,     // the session has nothing more to say
    Part,    // the socket did not take everything: WriteRest sends the rest
    Failed,  // the socket failed
  };

  // What it keeps to send is charged to `memory`'s account.
  Http2Writer(boost::asio::ip::tcp::socket& socket, ChargedAllocator<char> memory);

  void set_session(nghttp2_session* session) { session_ = session; }

  // Serialises the session's output a batch at a time (frames held early first) and writes
  // each batch while the socket takes it whole. Part: `writing()` is true until WriteRest has
  // sent the rest, and only WriteRest may send meanwhile.
  Sent SendWhatFits();
  // Writes what the socket did not take, then everything else the session has: All or Failed.
  // `socket_full()` is true while a batch waits on the socket.
  boost::asio::awaitable<Sent> WriteRest();

  // Frames serialised out of turn (see the connection's early answers), to go before the rest.
  void HoldEarly(std::string_view frames) { early_.append(frames); }
  std::size_t held_early() const { return early_.size(); }

  bool writing() const { return writing_; }
  bool socket_full() const { return socket_full_; }
  // True once the session failed to serialise its output: the connection can only end.
  bool session_failed() const { return session_failed_; }

  // Returns once no batch waits on the socket, or Cancel() was called.
  boost::asio::awaitable<void> UntilDrained();
  void Cancel() { drained_.cancel(); }

 private:
  boost::asio::ip::tcp::socket& socket_;
  nghttp2_session* session_ = nullptr;
  ChargedText early_;
  ChargedText unsent_;  // what the socket did not take at once
  bool writing_ = false;
  bool socket_full_ = false;
  bool session_failed_ = false;
  boost::asio::steady_timer drained_;  // cancelled when a batch that had to wait has gone
};

}  // namespace orvalink::hub
