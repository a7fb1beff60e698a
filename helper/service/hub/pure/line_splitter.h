#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvalink::hub {

// Cuts a byte stream into lines at LF, dropping a CR right before the LF. Lines may span any
// number of feeds and have no length limit. The first line that is not valid UTF-8 ends the
// stream: it and everything after it are dropped.
class LineSplitter {
 public:
  using LineSink = std::function<void(std::string_view line)>;

  explicit LineSplitter(LineSink sink) : sink_(std::move(sink)) {}

  // False once the stream has been ended by a line that is not UTF-8.
  bool Feed(std::string_view bytes);
  // End of data: the bytes after the last LF, if any, are the last line.
  void Finish();

 private:
  bool Deliver(std::string_view line);

  LineSink sink_;
  std::string partial_;
  bool broken_ = false;
};

}  // namespace orvalink::hub
