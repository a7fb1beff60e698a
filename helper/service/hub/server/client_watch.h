#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <list>
#include <memory>
#include <mutex>

namespace orvalink::hub {

// True when the peer of `socket` (non-blocking) has closed, half-closed or reset its connection
// and left nothing unread: what a connection that waits without reading asks now and then.
bool PeerHasGone(boost::asio::ip::tcp::socket& socket);

// A reply waiting for room on the socket of a client that has gone must not stay held: a client
// that half-closes and reads nothing never makes room, and under Wine a write waiting when its
// peer resets is now and then never ended, its task keeping its reply (a log snapshot) charged
// until the budget sheds it. While one of these lives, the socket is looked at every 8 seconds,
// the first time at least 8 seconds after the write began: when nothing was taken since the last
// look (Took) and its peer has gone (PeerHasGone), what is pending on it is cancelled. A client
// that half-closes and goes on reading is served. Made, used and destroyed on the socket's
// executor, which the looks run on.
class PendingWriteWatch {
 public:
  explicit PendingWriteWatch(boost::asio::ip::tcp::socket& socket);
  ~PendingWriteWatch();
  PendingWriteWatch(const PendingWriteWatch&) = delete;
  PendingWriteWatch& operator=(const PendingWriteWatch&) = delete;

  // The client took a piece of what was written.
  void Took();

  struct Watched;

 private:
  std::shared_ptr<Watched> watched_;
  std::list<std::shared_ptr<Watched>>::iterator place_;
};

// Whether a connection's client is still there, asked by a lane task off the connection's
// strand: the socket is peeked, so a client that has closed, half-closed or reset counts as gone
// as soon as its end has arrived, however far behind the connection's reader is. Once the
// connection closes its socket, the answer is no without a peek: Windows may give the handle to
// another socket.
class ClientPresence {
 public:
  explicit ClientPresence(boost::asio::ip::tcp::socket& socket) : socket_(socket.native_handle()) {}
  bool StillThere();
  // Called before the socket closes; no peek is under way once it returns.
  void Closing();

 private:
  std::mutex mutex_;
  boost::asio::ip::tcp::socket::native_handle_type socket_;
  bool closing_ = false;
};

}  // namespace orvalink::hub
