#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace orvalink::hub {

// The largest body a route reads: far above the largest useful `start` body (a path and an
// argument of at most 32,767 UTF-16 units each, every character escaped), and small enough
// that no caller can make the helper hold much.
inline constexpr std::size_t kMaxRequestBody = 1048576;

// What reading a whole request body gave: all its bytes, or the stream's own description of
// why it failed.
struct BodyRead {
  static BodyRead Bytes(std::string bytes) { return {std::move(bytes), std::nullopt}; }
  static BodyRead Failed(std::string description) { return {{}, std::move(description)}; }
  // The body is, or has become, longer than kMaxRequestBody; what came of it was dropped.
  static BodyRead TooLarge() { return {{}, std::nullopt, true}; }

  std::string bytes;
  std::optional<std::string> failure;
  bool too_large = false;
};

// The request body stream. It can be read once, and only `start` reads it: an implementation
// that owes the client "100 Continue" sends it when ReadAll begins. It never holds more than
// kMaxRequestBody bytes of it.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The whole body, or the stream's description of why it failed.
  virtual boost::asio::awaitable<BodyRead> ReadAll() = 0;
};

}  // namespace orvalink::hub
