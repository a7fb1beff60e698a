#include "server/control_server.h"

#include <winsock2.h>
#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <tuple>
#include <string_view>

#include "os/heap_trim.h"
#include "os/system_error.h"
#include "pure/http1_request_parser.h"
#include "server/http1_connection.h"
#include "server/http2_connection.h"
#include "server/task_completion.h"
#include "unique_resource.h"

namespace orvalink::hub {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Connections that may wait to be accepted. A burst of callers past a full queue has its
// connection attempts dropped, and each retries only after a second or more, the application's
// among them; so the queue is long. This is Winsock's SOMAXCONN_HINT(N), which the headers lack:
// N within 200 to 65,535 where plain SOMAXCONN may give 200 (Linux, under Wine, caps it at its
// own somaxconn, 4,096 by default).
constexpr int kBacklog = -4096;
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// HTTP/2 when the connection opens with the preface, HTTP/1 otherwise.
asio::awaitable<void> ServeConnection(tcp::socket socket, Routing routing, asio::any_io_executor workers,
                                      std::uint16_t own_port, ConnectionGuard guard) {
  ReadBuffer buffer = guard.MakeReadBuffer();
  guard.EndsBy([&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  for (;;) {
    auto data = buffer.cdata();
    std::string_view received(static_cast<const char*>(data.data()), data.size());
    std::string_view compared = received.substr(0, kHttp2Preface.size());
    if (kHttp2Preface.substr(0, compared.size()) != compared) {
      guard.EndsBy(nullptr);
      co_await ServeHttp1(std::move(socket), std::move(buffer), routing, own_port, std::move(guard));
      co_return;
    }
    if (compared.size() == kHttp2Preface.size()) {
      guard.EndsBy(nullptr);
      co_await ServeHttp2(std::move(socket), std::move(buffer), routing, workers, own_port, std::move(guard));
      co_return;
    }
    if (!co_await guard.MayRead(socket, buffer, kInitialReadBuffer, [&socket] { return PeerHasGone(socket); })) {
      co_return;
    }
    // What arrived, as MayRead made room for it.
    const std::size_t room = std::max(buffer.capacity() - buffer.size(), kLeastRead);
    auto [error, read] = co_await socket.async_read_some(buffer.prepare(room), kNoThrow);
    if (error) co_return;
    buffer.commit(read);
  }
}

// Errors that a peer causes for its own connection alone, such as a reset before the accept
// (Windows reports ERROR_NETNAME_DELETED, Wine ERROR_UNEXP_NET_ERR): the loop takes the next at
// once. Pausing for them would let any caller make the listener deaf a second per reset.
bool ConcernsOnlyThisConnection(const boost::system::error_code& error) {
  if (error == asio::error::connection_refused || error == asio::error::connection_aborted ||
      error == asio::error::connection_reset || error == asio::error::network_reset ||
      error == asio::error::timed_out) {
    return true;
  }
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_CONNECTION_ABORTED:
    case ERROR_CONNECTION_REFUSED:
    case ERROR_SEM_TIMEOUT:
      return true;
    default:
      return false;
  }
}

// What the accept loop does after one attempt.
enum class AcceptOutcome {
  Accepted,  // a connection task was started
  Retry,     // the error concerned only the connection being accepted, which is closed
  Pause,     // any other error, or an exception: pause for a second, then go on
};

// After one accept: starts the connection's task, or says what the loop does next.
AcceptOutcome AfterAccept(boost::system::error_code error, tcp::socket& socket, asio::any_io_executor workers,
                          Routing routing, ConnectionTable& connections, const std::function<void()>& probe) {
  if (error) return ConcernsOnlyThisConnection(error) ? AcceptOutcome::Retry : AcceptOutcome::Pause;
  // The core must never hold a client connection.
  SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle())), HANDLE_FLAG_INHERIT, 0);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // A socket without a local address ends only itself (`socket` closes with its owner): the
  // listener must not end while the service reports that it runs.
  const tcp::endpoint local = socket.local_endpoint(error);
  if (error) return AcceptOutcome::Retry;
  if (probe) probe();
  // At the limit, the quietest connection makes room; when every one is busy, this one goes.
  std::shared_ptr<ConnectionTicket> ticket = connections.Admit();
  if (!ticket) return AcceptOutcome::Retry;
  auto executor = socket.get_executor();
  ConnectionGuard guard(std::move(ticket), executor);
  asio::co_spawn(executor, ServeConnection(std::move(socket), routing, workers, local.port(), std::move(guard)),
                 TaskCompletion());
  return AcceptOutcome::Accepted;
}

// Why an accept paused the loop, in words for an administrator.
std::string PauseReason(const boost::system::error_code& error, std::exception_ptr failure) {
  return failure ? FailureText(failure) : SystemErrorText(static_cast<std::uint32_t>(error.value()));
}

asio::awaitable<void> AcceptConnections(tcp::acceptor& listener, asio::any_io_executor workers, Routing routing,
                                        ServerHooks hooks) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto connections = ConnectionTable::Make(kMaxConnections);
  for (;;) {
    AcceptOutcome outcome = AcceptOutcome::Pause;
    boost::system::error_code error;
    std::exception_ptr failure;
    try {
      // Each connection gets a strand of the workers: its task may move between threads, but
      // never runs on two at once.
      tcp::socket socket(asio::make_strand(workers));
      std::tie(error) = co_await listener.async_accept(socket, kNoThrow);
      outcome = AfterAccept(error, socket, workers, routing, *connections, hooks.probe);
    } catch (...) {
      // Out of memory or any other failure here ends no more than this one attempt: the
      // listener must not end while the service reports that it runs.
      outcome = AcceptOutcome::Pause;
      failure = std::current_exception();
    }
    if (outcome == AcceptOutcome::Pause) {
      if (hooks.accept_paused) {
        try {
          hooks.accept_paused(PauseReason(error, failure));
        } catch (...) {
          // Telling of the pause is worth less than the pause itself.
        }
      }
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(kNoThrow);
    }
  }
}

// Waits until the worker thread `thread` ends. A worker never ends while the runtime lives, so
// once one has, it is lost: the connections it served are stuck, and so may be the process.
asio::awaitable<void> WatchWorker(HANDLE thread, asio::io_context& context, bool& lost) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0)) co_return;
  asio::windows::object_handle handle(co_await asio::this_coro::executor, copy);
  auto [error] = co_await handle.async_wait(kNoThrow);
  if (error) co_return;
  lost = true;
  context.stop();
}

}  // namespace

ControlListener OpenControlListener(asio::io_context& context, std::uint16_t port) {
  ControlListener opened{tcp::acceptor(context)};
  UniqueSocket socket(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket) {
    opened.error = WSAGetLastError();
    return opened;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket.get(), kBacklog) != 0) {
    opened.error = WSAGetLastError();
    return opened;
  }
  boost::system::error_code error;
  opened.acceptor.assign(tcp::v4(), socket.get(), error);
  if (error) {
    opened.error = error.value();
    return opened;
  }
  socket.release();  // the acceptor owns it now
  opened.acceptor.non_blocking(true, error);
  return opened;
}

std::string ListenerErrorText(std::uint16_t port, int error) {
  return "error binding to 127.0.0.1:" + std::to_string(port) +
         ": error creating server listener: " + SystemErrorText(static_cast<std::uint32_t>(error));
}

ServingEnded ServeControl(Runtime& runtime, tcp::acceptor listener, Operations& operations, ServerHooks hooks) {
  // What callers made the heap take goes back to the system once they have let go of it.
  HeldBytes().GiveBackWith([] { GiveBackFreeHeapPages(); });
  asio::io_context& context = runtime.accept_context();
  bool lost = false;
  for (void* thread : runtime.worker_threads()) {
    asio::co_spawn(context, WatchWorker(static_cast<HANDLE>(thread), context, lost), TaskCompletion());
  }
  asio::co_spawn(
      context, AcceptConnections(listener, runtime.workers(), Routing{&operations, &runtime.lanes()}, std::move(hooks)),
      TaskCompletion());
  context.run();
  return {lost ? "a worker thread ended" : "the accept loop ended"};
}

}  // namespace orvalink::hub
