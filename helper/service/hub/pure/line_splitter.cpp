#include "pure/line_splitter.h"

#include "pure/utf8.h"

namespace orvalink::hub {
namespace {

// Where to cut `text` (longer than `limit`) at most `limit` bytes in: before the character that
// straddles the limit, when the bytes there are UTF-8.
std::size_t CutPoint(std::string_view text, std::size_t limit) {
  auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  std::size_t at = limit;
  while (at > limit - 3 && continues(at)) --at;
  return continues(at) ? limit : at;
}

}  // namespace

bool LineSplitter::Deliver(std::string_view line) {
  if (!IsValidUtf8(line)) {
    broken_ = true;
    return false;
  }
  sink_(line);
  return true;
}

std::string_view LineSplitter::DeliverPieces(std::string_view line, std::size_t keep) {
  while (!broken_ && line.size() > kMaxLineBytes + keep) {
    const std::size_t cut = CutPoint(line, kMaxLineBytes);
    Deliver(line.substr(0, cut));
    line.remove_prefix(cut);
  }
  return line;
}

bool LineSplitter::Feed(std::string_view bytes) {
  while (!broken_ && !bytes.empty()) {
    auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      partial_ += bytes;
      // One byte more is kept than a piece, so that a CR that an LF may follow stays with its
      // line and no piece is left empty.
      const std::string_view rest = DeliverPieces(partial_, 1);
      partial_.erase(0, partial_.size() - rest.size());
      break;
    }
    std::string_view line = bytes.substr(0, lf);
    bytes.remove_prefix(lf + 1);
    if (!partial_.empty()) {
      partial_ += line;
      line = partial_;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = DeliverPieces(line, 0);
    if (!broken_) Deliver(line);
    partial_.clear();
  }
  return !broken_;
}

void LineSplitter::Finish() {
  if (!broken_ && !partial_.empty()) {
    const std::string_view rest = DeliverPieces(partial_, 0);
    if (!broken_) Deliver(rest);
  }
  partial_.clear();
}

}  // namespace orvalink::hub
