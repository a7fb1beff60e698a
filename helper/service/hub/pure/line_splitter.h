#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvalink::hub {

// Cuts a byte stream into lines at LF, dropping a CR right before the LF. Lines may span any
// number of feeds. A line longer than kMaxLineBytes is delivered in pieces of at most that many
// bytes, cut between UTF-8 characters, so that nothing is lost and a core that writes without
// end holds no more than a piece here. The first line (or piece) that is not valid UTF-8 ends
// the stream: it and everything after it are dropped.
class LineSplitter {
 public:
  // Far above a log line's usual length; 100 entries of it are what the log store can hold.
  static constexpr std::size_t kMaxLineBytes = 65536;

  using LineSink = std::function<void(std::string_view line)>;

  explicit LineSplitter(LineSink sink) : sink_(std::move(sink)) {}

  // False once the stream has been ended by a line that is not UTF-8.
  bool Feed(std::string_view bytes);
  // End of data: the bytes after the last LF, if any, are the last line.
  void Finish();

 private:
  bool Deliver(std::string_view line);
  // Delivers whole pieces from the front of `line` while more than `keep` bytes are left; what is
  // left (at most kMaxLineBytes + keep bytes) is returned.
  std::string_view DeliverPieces(std::string_view line, std::size_t keep);

  LineSink sink_;
  std::string partial_;
  bool broken_ = false;
};

}  // namespace orvalink::hub
