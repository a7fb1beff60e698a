#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvalink::hub {

// Where frames begin in an HTTP/2 byte stream that arrives in pieces of any size: the 24-byte
// client preface first, then each frame's 9-byte header and its payload (padding, CONTINUATION
// and unknown types included, as they all count in the header's length). It reads the headers
// only, so that the connection can look at a frame before nghttp2 takes it; nghttp2 checks
// everything else.
class Http2FrameScanner {
 public:
  static constexpr std::size_t kPrefaceSize = 24;
  static constexpr std::size_t kFrameHeaderSize = 9;

  struct FrameHeader {
    std::uint32_t length = 0;  // of the payload
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream_id = 0;

    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
  };

  struct Found {
    FrameHeader header;
    std::size_t end;  // offset in the piece one past the header's last byte
  };

  // The header whose nine bytes start at `bytes`.
  static FrameHeader HeaderAt(const std::uint8_t* bytes);

  // The next frame header completed within `piece` at or after `at`, which moves past it; none
  // once the rest of the piece has been taken (`at` is then its size). A header split between
  // pieces is found in the piece that completes it.
  std::optional<Found> Next(std::span<const std::uint8_t> piece, std::size_t& at);

 private:
  std::size_t preface_left_ = kPrefaceSize;
  std::size_t payload_left_ = 0;
  std::uint8_t header_[kFrameHeaderSize] = {};
  std::size_t header_size_ = 0;  // how much of the next header has arrived
};

}  // namespace orvalink::hub
