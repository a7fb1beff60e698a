#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "operations.h"

namespace orvalink::hub {

// Serves HTTP/1.0 and 1.1 requests on `socket` one after the other until the client closes or
// asks to close. `buffer` holds what was already read from the connection.
boost::asio::awaitable<void> ServeHttp1(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                                        Operations& operations);

}  // namespace orvalink::hub
