#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

#include <memory>

#include "pure/route_table.h"
#include "server/connection_guard.h"

namespace orvalink::hub {

// Serves HTTP/1.0 and 1.1 requests on `socket` one after the other until the client closes or
// asks to close. `buffer` holds what was already read from the connection; `own_port` is the
// port the client connected to, which a Host header may name. `guard` is all that it tells of
// overload.
boost::asio::awaitable<void> ServeHttp1(boost::asio::ip::tcp::socket socket, ReadBuffer buffer, Routing routing,
                                        std::uint16_t own_port, ConnectionGuard guard);

}  // namespace orvalink::hub
