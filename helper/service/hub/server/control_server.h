#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>

#include "pure/operations.h"
#include "server/connection_table.h"

namespace orvalink::hub {

inline constexpr std::uint16_t kControlPort = 47890;

// A seam for tests: called in the accept loop for each accepted connection before its task
// starts. What it throws is a failure of the accept loop, which pauses for a second and goes on.
using AcceptProbe = std::function<void()>;

// Sets up the listener on 127.0.0.1:`port` and accepts connections on the calling thread, which
// drives `accept_context`; connections are served on `workers`, at most kMaxConnections at
// once. A failed accept pauses the loop for a second unless it concerned only that connection;
// an accepted socket whose local address cannot be read is closed. Never returns. When the
// listener cannot be set up, writes the "error binding to ..." line on standard error and ends
// the process with exit status 1.
void RunControlServer(boost::asio::io_context& accept_context, boost::asio::any_io_executor workers,
                      Operations& operations, std::uint16_t port = kControlPort, AcceptProbe probe = {});

}  // namespace orvalink::hub
