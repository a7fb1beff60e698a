#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pure/byte_budget.h"

namespace orvalink::hub {

// One HTTP/2 stream's request body as it arrives. A stream is routed as soon as its head is
// complete, and its body goes on arriving meanwhile:
//   Held       routing has not decided yet: kept, its flow-control credit not yet returned, so a
//              stream never holds more than its window;
//   Read       a route (`start`) reads it: kept for the reader, credit returned as it arrives;
//   Discarded  the reply is decided and no route read it: credit returned, nothing kept.
// Each change says how many bytes go back to the peer's credit now, for the caller to return.
class BodyBuffer {
 public:
  enum class Use { Held, Read, Discarded };

  explicit BodyBuffer(std::size_t limit) : limit_(limit) {}

  Use use() const noexcept { return use_; }
  std::size_t size() const noexcept { return body_.size(); }
  // A read body passed the limit: what came of it went, and the rest is discarded.
  bool too_large() const noexcept { return too_large_; }
  bool ended() const noexcept { return ended_; }

  // Bytes of the body arrived; those kept are charged to `charge` first. Throws std::bad_alloc,
  // keeping nothing, when the budget refuses them.
  std::size_t Arrive(std::string_view bytes, HeldCharge& charge);
  // A route reads the body: what was held is taken now.
  std::size_t BeginRead() noexcept;
  // The reply is decided and no route read the body: what was held goes.
  std::size_t StopHolding() noexcept;
  // A body that may not be read (announced too long, or already longer than the limit): as
  // StopHolding, and it is too large.
  std::size_t Refuse() noexcept;
  // The end of the body has arrived.
  void End() noexcept { ended_ = true; }
  // The body so far, for its reader; the buffer keeps none of it.
  std::string Take() noexcept;
  // The stream has closed: its bytes go. What was held and never taken is returned, for the
  // connection's credit.
  std::size_t Drop() noexcept;

 private:
  std::size_t Discard() noexcept;

  const std::size_t limit_;
  Use use_ = Use::Held;
  std::string body_;
  bool too_large_ = false;
  bool ended_ = false;
};

}  // namespace orvalink::hub
