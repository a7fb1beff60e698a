#include "server/control_server.h"

#include <winsock2.h>
#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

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
constexpr int kBacklog = 128;
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

[[noreturn]] void ExitWithListenerError(std::uint16_t port, int code) {
  WriteErrorLine("error binding to 127.0.0.1:" + std::to_string(port) +
                 ": error creating server listener: " + SystemErrorText(code));
  std::fflush(stdout);  // TerminateProcess skips the C runtime's exit and its buffers
  TerminateProcess(GetCurrentProcess(), 1);
  std::_Exit(1);
}

// An IPv4 listener on 127.0.0.1, overlapped and never inherited, bound once without any
// address-reuse option.
tcp::acceptor OpenListener(asio::io_context& context, std::uint16_t port) {
  UniqueSocket socket(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket) ExitWithListenerError(port, WSAGetLastError());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket.get(), kBacklog) != 0) {
    ExitWithListenerError(port, WSAGetLastError());
  }
  tcp::acceptor acceptor(context);
  boost::system::error_code error;
  acceptor.assign(tcp::v4(), socket.get(), error);
  if (error) ExitWithListenerError(port, error.value());
  socket.release();  // the acceptor owns it now
  acceptor.non_blocking(true, error);
  return acceptor;
}

// HTTP/2 when the connection opens with the preface, HTTP/1 otherwise.
asio::awaitable<void> ServeConnection(tcp::socket socket, Operations& operations, asio::any_io_executor workers,
                                      std::uint16_t own_port, std::shared_ptr<ConnectionTicket> ticket) {
  boost::beast::flat_buffer buffer(kMaxRequestHead);
  for (;;) {
    auto data = buffer.cdata();
    std::string_view received(static_cast<const char*>(data.data()), data.size());
    std::string_view compared = received.substr(0, kHttp2Preface.size());
    if (kHttp2Preface.substr(0, compared.size()) != compared) {
      co_await ServeHttp1(std::move(socket), std::move(buffer), operations, own_port, std::move(ticket));
      co_return;
    }
    if (compared.size() == kHttp2Preface.size()) {
      co_await ServeHttp2(std::move(socket), std::move(buffer), operations, workers, own_port, std::move(ticket));
      co_return;
    }
    EvictBy closing(*ticket, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    auto [error, read] = co_await socket.async_read_some(buffer.prepare(kInitialReadBuffer), kNoThrow);
    if (error) co_return;
    buffer.commit(read);
  }
}

bool ConcernsOnlyThisConnection(const boost::system::error_code& error) {
  return error == asio::error::connection_refused || error == asio::error::connection_aborted ||
         error == asio::error::connection_reset;
}

// What the accept loop does after one attempt.
enum class AcceptOutcome {
  Accepted,  // a connection task was started
  Retry,     // the error concerned only the connection being accepted, which is closed
  Pause,     // any other error, or an exception: pause for a second, then go on
};

// After one accept: starts the connection's task, or says what the loop does next.
AcceptOutcome AfterAccept(boost::system::error_code error, tcp::socket& socket, asio::any_io_executor workers,
                          Operations& operations, ConnectionTable& connections, const AcceptProbe& probe) {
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
  ticket->executor = executor;
  asio::co_spawn(executor, ServeConnection(std::move(socket), operations, workers, local.port(), std::move(ticket)),
                 TaskCompletion());
  return AcceptOutcome::Accepted;
}

asio::awaitable<void> AcceptConnections(tcp::acceptor& listener, asio::any_io_executor workers, Operations& operations,
                                        AcceptProbe probe) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto connections = ConnectionTable::Make(kMaxConnections);
  for (;;) {
    AcceptOutcome outcome = AcceptOutcome::Pause;
    try {
      // Each connection gets a strand of the workers: its task may move between threads, but
      // never runs on two at once.
      tcp::socket socket(asio::make_strand(workers));
      auto [error] = co_await listener.async_accept(socket, kNoThrow);
      outcome = AfterAccept(error, socket, workers, operations, *connections, probe);
    } catch (...) {
      // Out of memory or any other failure here ends no more than this one attempt: the
      // listener must not end while the service reports that it runs.
      outcome = AcceptOutcome::Pause;
    }
    if (outcome == AcceptOutcome::Pause) {
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(kNoThrow);
    }
  }
}

}  // namespace

void RunControlServer(asio::io_context& accept_context, asio::any_io_executor workers, Operations& operations,
                      std::uint16_t port, AcceptProbe probe) {
  tcp::acceptor listener = OpenListener(accept_context, port);
  asio::co_spawn(accept_context, AcceptConnections(listener, workers, operations, std::move(probe)), TaskCompletion());
  accept_context.run();
}

}  // namespace orvalink::hub
