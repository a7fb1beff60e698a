#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "pure/byte_budget.h"

namespace orvalink::hub {

// One HTTP/2 connection's tasks on the lanes (its starts and stops in flight). Each counts from
// when it is routed until it ends, whether or not its stream is still open: a client that resets
// its streams cannot leave more than `limit` tasks behind it. A task whose stream closes first
// still keeps what it read (a start's path and argument, up to a body's worth) until a lane
// thread takes it, which may be long after; so the stream's charge stays here until the task
// ends.
class LaneLedger {
 public:
  explicit LaneLedger(std::size_t limit) : limit_(limit) {}

  bool has_room() const noexcept { return running_ < limit_; }
  std::size_t running() const noexcept { return running_; }

  // The task of `stream` is routed.
  void Began() noexcept { ++running_; }
  // The stream of a running task has closed: `charge` stays until Ended(stream).
  void KeepUntilEnded(std::int32_t stream, HeldCharge charge) {
    if (charge.bytes() > 0) kept_.insert_or_assign(stream, std::move(charge));
  }
  // The task of `stream` has ended (answered, or failed).
  void Ended(std::int32_t stream) noexcept {
    --running_;
    kept_.erase(stream);
  }

 private:
  const std::size_t limit_;
  std::size_t running_ = 0;
  std::map<std::int32_t, HeldCharge> kept_;
};

}  // namespace orvalink::hub
