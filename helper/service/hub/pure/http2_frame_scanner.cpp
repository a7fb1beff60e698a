/*
 * Tracks frames by counting down the preface or payload left and gathering nine header bytes in
 * between. This state outlives each call, so pieces must come in stream order, with `at` starting
 * at 0 for a new piece.
 */
#include "pure/http2_frame_scanner.h"

#include <algorithm>
#include <cstring>

namespace orvalink::hub {

Http2FrameScanner::FrameHeader Http2FrameScanner::HeaderAt(const std::uint8_t* h) {
  FrameHeader header;
  header.length = (std::uint32_t{h[0]} << 16) | (std::uint32_t{h[1]} << 8) | h[2];
  header.type = h[3];
  header.flags = h[4];
  // The mask drops the reserved top bit: bytes 80 00 00 01 give stream 1.
  header.stream_id = static_cast<std::int32_t>(
      ((std::uint32_t{h[5]} << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8]) & 0x7fffffff);
  return header;
}

std::optional<Http2FrameScanner::Found> Http2FrameScanner::Next(std::span<const std::uint8_t> piece,
                                                                std::size_t& at) {
  while (at < piece.size()) {
    const std::size_t left = piece.size() - at;
    if (preface_left_ > 0 || payload_left_ > 0) {
      std::size_t& skipping = preface_left_ > 0 ? preface_left_ : payload_left_;
      const std::size_t take = std::min(skipping, left);
      skipping -= take;
      at += take;
      continue;
    }
    const std::size_t take = std::min(kFrameHeaderSize - header_size_, left);
    std::memcpy(header_ + header_size_, piece.data() + at, take);
    header_size_ += take;
    at += take;
    if (header_size_ < kFrameHeaderSize) break;
    header_size_ = 0;
    const FrameHeader header = HeaderAt(header_);
    // The payload is skipped by the next call, so the caller sees the header first.
    payload_left_ = header.length;
    return Found{header, at};
  }
  return std::nullopt;
}

}  // namespace orvalink::hub
