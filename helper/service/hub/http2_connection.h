#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "operations.h"

namespace orvalink::hub {

// Serves cleartext HTTP/2 on `socket`; `buffer` holds what was already read, the connection
// preface first. Streams are routed at the same time on `workers` and answered independently.
boost::asio::awaitable<void> ServeHttp2(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                                        Operations& operations, boost::asio::any_io_executor workers);

}  // namespace orvalink::hub
