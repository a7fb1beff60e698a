#include "server/client_watch.h"

#include <winsock2.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace orvalink::hub {

namespace {

bool PeerHasGone(SOCKET socket) {
  char byte;
  const int peeked = ::recv(socket, &byte, 1, MSG_PEEK);
  return peeked == 0 || (peeked == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

}  // namespace

bool PeerHasGone(boost::asio::ip::tcp::socket& socket) {
  return !socket.is_open() || PeerHasGone(socket.native_handle());
}

struct PendingWriteWatch::Watched {
  explicit Watched(boost::asio::ip::tcp::socket& watched) : socket(watched), executor(watched.get_executor()) {}
  boost::asio::ip::tcp::socket& socket;  // used only while `done` is false
  boost::asio::any_io_executor executor;
  // On the executor:
  bool done = false;
  bool looked = false;  // once: the write may have begun just before that look
  bool took = false;    // since the last look
};

namespace {

// Under Wine, Linux wakes a waiting write only once a third of the socket's buffer (up to 4 MB)
// is free: a client that reads on may take nothing for seconds at a time.
constexpr auto kLookEvery = std::chrono::seconds(8);

void Look(PendingWriteWatch::Watched& watched) {
  if (watched.done || !std::exchange(watched.looked, true)) return;
  if (!std::exchange(watched.took, false) && hub::PeerHasGone(watched.socket)) {
    boost::system::error_code ignored;
    watched.socket.cancel(ignored);
  }
}

// Every waiting write, looked at by one thread: a write that waits costs no system call of its
// own, where a timer each cost the Wine server several requests per reply. The thread runs while
// writes wait and ends at a look that finds none.
class WriteWatcher {
 public:
  using Place = std::list<std::shared_ptr<PendingWriteWatch::Watched>>::iterator;

  static WriteWatcher& Instance() {
    static auto* const watcher = new WriteWatcher;  // never destroyed: its thread may outlive main
    return *watcher;
  }

  Place Add(std::shared_ptr<PendingWriteWatch::Watched> watched) {
    std::lock_guard lock(mutex_);
    watched_.push_front(std::move(watched));
    // Should the thread not start, the next write to wait tries again.
    if (!running_) running_ = StartThread();
    return watched_.begin();
  }

  void Remove(Place place) {
    std::lock_guard lock(mutex_);
    watched_.erase(place);
  }

 private:
  bool StartThread() {
    try {
      std::thread([this] { Run(); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void Run() {
    for (;;) {
      std::this_thread::sleep_for(kLookEvery);
      try {
        std::vector<std::shared_ptr<PendingWriteWatch::Watched>> due;
        {
          std::lock_guard lock(mutex_);
          if (watched_.empty()) {
            running_ = false;
            return;
          }
          due.assign(watched_.begin(), watched_.end());
        }
        for (auto& watched : due) {
          boost::asio::post(watched->executor, [watched] { Look(*watched); });
        }
      } catch (const std::bad_alloc&) {
        // Looked at next time.
      }
    }
  }

  std::mutex mutex_;
  std::list<std::shared_ptr<PendingWriteWatch::Watched>> watched_;
  bool running_ = false;
};

}  // namespace

PendingWriteWatch::PendingWriteWatch(boost::asio::ip::tcp::socket& socket)
    : watched_(std::make_shared<Watched>(socket)), place_(WriteWatcher::Instance().Add(watched_)) {}

void PendingWriteWatch::Took() { watched_->took = true; }

PendingWriteWatch::~PendingWriteWatch() {
  watched_->done = true;
  WriteWatcher::Instance().Remove(place_);
}

bool ClientPresence::StillThere() {
  std::lock_guard lock(mutex_);
  return !closing_ && !PeerHasGone(socket_);
}

void ClientPresence::Closing() {
  std::lock_guard lock(mutex_);
  closing_ = true;
}

}  // namespace orvalink::hub
