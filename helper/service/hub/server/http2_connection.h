#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

#include <memory>

#include "pure/route_table.h"
#include "server/connection_guard.h"

namespace orvalink::hub {

// Serves cleartext HTTP/2 on `socket`; `buffer` holds what was already read, the connection
// preface first. Each stream is routed as soon as its head is complete, the streams at the same
// time on `workers`, and answered independently. `own_port` is the port the client connected
// to, which ":authority" may name. `guard` is all that it tells of
// overload, and lives as long as the connection.
boost::asio::awaitable<void> ServeHttp2(boost::asio::ip::tcp::socket socket, ReadBuffer buffer, Routing routing,
                                        boost::asio::any_io_executor workers, std::uint16_t own_port,
                                        ConnectionGuard guard);

}  // namespace orvalink::hub
