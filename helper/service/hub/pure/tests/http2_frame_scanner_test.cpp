#include "pure/http2_frame_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace orvalink::hub {
namespace {

using Header = Http2FrameScanner::FrameHeader;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kPing = 0x6, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8;

void AppendFrame(Bytes& bytes, const Header& header, std::uint32_t stream_word) {
  const std::uint32_t length = header.length;
  const std::uint8_t head[9] = {static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                                static_cast<std::uint8_t>(length),       header.type,
                                header.flags,                           static_cast<std::uint8_t>(stream_word >> 24),
                                static_cast<std::uint8_t>(stream_word >> 16), static_cast<std::uint8_t>(stream_word >> 8),
                                static_cast<std::uint8_t>(stream_word)};
  bytes.insert(bytes.end(), head, head + 9);
  bytes.insert(bytes.end(), length, 0xAB);  // the payload's contents do not matter to the scanner
}

struct Frame {
  Header header;
  std::uint32_t stream_word;  // as sent: the reserved bit may be set
};

// A preface and `frames`, and where each frame's header ends in that stream.
struct Stream {
  Bytes bytes;
  std::vector<std::size_t> header_ends;
};

Stream Build(const std::vector<Frame>& frames) {
  Stream stream;
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  stream.bytes.assign(preface.begin(), preface.end());
  for (const Frame& frame : frames) {
    AppendFrame(stream.bytes, frame.header, frame.stream_word);
    stream.header_ends.push_back(stream.bytes.size() - frame.header.length);
  }
  return stream;
}

TEST(Http2FrameScanner, FindsEveryHeaderWhereverThePiecesAreCut) {
  const std::vector<Frame> frames = {
      {{0, kPing, 0, 0}, 0},                                        // empty payload
      {{8, kPing, 0, 0}, 0},                                        // a payload shorter than a header
      {{12, kHeaders, 0, 1}, 1},                                    // a head in three fragments:
      {{20, kContinuation, 0, 1}, 1},                               //   a CONTINUATION
      {{3, kContinuation, kEndHeaders, 1}, 1},                      //   and the last one
      {{40, kData, kPadded | kEndStream, 1}, 1},                    // padding counts in the length
      {{5, 0xfa, 0xff, 3}, 3},                                      // an unknown type, every flag set
      {{0, kData, 0, 0x7fffffff}, 0xffffffff},                      // the reserved bit is not the id
      {{16384, kData, 0, 5}, 5},                                    // a payload of a whole frame
      {{9, kHeaders, kEndHeaders | kEndStream, 7}, 7},              // a payload as long as a header
  };
  const Stream stream = Build(frames);
  for (std::size_t piece_size : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{8}, std::size_t{9},
                                 std::size_t{10}, std::size_t{23}, std::size_t{24}, std::size_t{100},
                                 std::size_t{16393}, stream.bytes.size()}) {
    Http2FrameScanner scanner;
    std::vector<Header> found;
    std::vector<std::size_t> ends;
    for (std::size_t start = 0; start < stream.bytes.size(); start += piece_size) {
      const std::size_t size = std::min(piece_size, stream.bytes.size() - start);
      const std::span<const std::uint8_t> piece(stream.bytes.data() + start, size);
      std::size_t at = 0;
      while (auto next = scanner.Next(piece, at)) {
        found.push_back(next->header);
        ends.push_back(start + next->end);
        ASSERT_EQ(at, next->end) << "piece size " << piece_size;
      }
      ASSERT_EQ(at, size) << "piece size " << piece_size << ": the rest of the piece is taken";
    }
    ASSERT_EQ(found.size(), frames.size()) << "piece size " << piece_size;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(found[i], frames[i].header) << "frame " << i << ", piece size " << piece_size;
      EXPECT_EQ(ends[i], stream.header_ends[i]) << "frame " << i << ", piece size " << piece_size;
    }
  }
}

TEST(Http2FrameScanner, NothingBeforeThePrefaceHasPassedNorBeforeAHeaderIsWhole) {
  const Stream stream = Build({{{4, kPing, 0, 0}, 0}});
  Http2FrameScanner scanner;
  std::size_t at = 0;
  // The preface and eight bytes of the header: a frame's type alone (byte 4) is no header yet.
  const std::span<const std::uint8_t> first(stream.bytes.data(), 24 + 8);
  EXPECT_FALSE(scanner.Next(first, at));
  EXPECT_EQ(at, first.size());
  at = 0;
  const std::span<const std::uint8_t> last_byte(stream.bytes.data() + 32, 1);
  auto found = scanner.Next(last_byte, at);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->end, 1u);
  EXPECT_EQ(found->header, (Header{4, kPing, 0, 0}));
}

}  // namespace
}  // namespace orvalink::hub
