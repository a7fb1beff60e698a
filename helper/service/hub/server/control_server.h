#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "pure/operations.h"
#include "server/connection_table.h"
#include "server/runtime.h"

namespace orvalink::hub {

inline constexpr std::uint16_t kControlPort = 47890;

// What the host of the control server may hear of it, or do to it.
struct ServerHooks {
  // Called with the reason when a failed accept pauses the accept loop for a second.
  std::function<void(const std::string& why)> accept_paused;
  // A seam for tests: called in the accept loop for each accepted connection before its task
  // starts. What it throws is a failure of the accept loop, which pauses for a second and goes on.
  std::function<void()> probe;
};

// The listener on 127.0.0.1, overlapped and never inherited, bound once without any
// address-reuse option; or the Winsock error that kept it from opening (0 when it is open).
struct ControlListener {
  boost::asio::ip::tcp::acceptor acceptor;
  int error = 0;
};
ControlListener OpenControlListener(boost::asio::io_context& context, std::uint16_t port = kControlPort);

// "error binding to 127.0.0.1:<port>: error creating server listener: <system error text>".
std::string ListenerErrorText(std::uint16_t port, int error);

// Why the control server stopped serving.
struct ServingEnded {
  std::string reason;
};

// Accepts connections on `listener` on the calling thread, which drives the runtime's accept
// context, and serves them on its workers, at most kMaxConnections at once. A failed accept
// pauses the loop for a second unless it concerned only that connection; an accepted socket
// whose local address cannot be read is closed. Returns only when the server can no longer
// serve: a worker thread has ended (under Wine, a thread whose stack overflows ends alone), so
// that the caller ends the process rather than keep a listener that accepts and never answers.
ServingEnded ServeControl(Runtime& runtime, boost::asio::ip::tcp::acceptor listener, Operations& operations,
                          ServerHooks hooks = {});

}  // namespace orvalink::hub
