#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace orvalink::hub {

// What reading a whole request body gave: all its bytes, or the stream's own description of
// why it failed.
struct BodyRead {
  static BodyRead Bytes(std::string bytes) { return {std::move(bytes), std::nullopt}; }
  static BodyRead Failed(std::string description) { return {{}, std::move(description)}; }

  std::string bytes;
  std::optional<std::string> failure;
};

// The request body stream. It can be read once, and only `start` reads it: an implementation
// that owes the client "100 Continue" sends it when ReadAll begins.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The whole body, or the stream's description of why it failed.
  virtual boost::asio::awaitable<BodyRead> ReadAll() = 0;
};

}  // namespace orvalink::hub
