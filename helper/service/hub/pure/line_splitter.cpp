#include "pure/line_splitter.h"

#include "pure/utf8.h"

namespace orvalink::hub {

bool LineSplitter::Deliver(std::string_view line) {
  if (!IsValidUtf8(line)) {
    broken_ = true;
    return false;
  }
  sink_(line);
  return true;
}

bool LineSplitter::Feed(std::string_view bytes) {
  while (!broken_ && !bytes.empty()) {
    auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      partial_ += bytes;
      break;
    }
    std::string_view line = bytes.substr(0, lf);
    bytes.remove_prefix(lf + 1);
    if (!partial_.empty()) {
      partial_ += line;
      line = partial_;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    Deliver(line);
    partial_.clear();
  }
  return !broken_;
}

void LineSplitter::Finish() {
  if (!broken_ && !partial_.empty()) Deliver(partial_);
  partial_.clear();
}

}  // namespace orvalink::hub
