#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace orvalink::hub {

// The request heads of one HTTP/2 connection that are complete and wait to be routed, in the
// order they came. A head whose route waits for the core (a start or a stop) is routed only while
// the connection has room for one more such stream in flight, and the others pass those that
// wait: a ping is answered in place whatever starts queue before it. None is routed while the
// connection's unsent replies are past their bound.
class WaitingHeads {
 public:
  // What the connection's bounds allow now.
  struct Room {
    bool for_replies = true;   // its unsent replies are within their bound
    bool on_the_lanes = true;  // fewer streams wait for the core than it may have in flight
  };

  void Add(std::int32_t stream, bool waits_for_the_core) { heads_.push_back({stream, waits_for_the_core}); }

  // Takes the first head that `room` lets be routed, forgetting on the way those whose streams
  // `open` says have closed (the client reset them meanwhile).
  template <class Open>
  std::optional<std::int32_t> TakeNext(Room room, Open open) {
    const auto next = Next(room, open);
    if (next == heads_.end()) return std::nullopt;
    const std::int32_t stream = next->stream;
    heads_.erase(next);
    return stream;
  }

  // True when TakeNext would take one.
  template <class Open>
  bool AnyFits(Room room, Open open) {
    return Next(room, open) != heads_.end();
  }

 private:
  struct Head {
    std::int32_t stream;
    bool waits_for_the_core;
  };

  template <class Open>
  std::deque<Head>::iterator Next(Room room, Open& open) {
    if (!room.for_replies) return heads_.end();
    for (auto head = heads_.begin(); head != heads_.end();) {
      if (!open(head->stream)) {
        head = heads_.erase(head);
      } else if (head->waits_for_the_core && !room.on_the_lanes) {
        ++head;
      } else {
        return head;
      }
    }
    return heads_.end();
  }

  std::deque<Head> heads_;
};

}  // namespace orvalink::hub
