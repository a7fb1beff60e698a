#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

namespace orvalink::hub {

// How a lane's threads run beside the process's other threads: work whose outcome nobody waits
// for urgently (hashing a file only to refuse it) runs at a low priority, so that it never takes
// the processors from the work that serves the application.
enum class LanePriority { Normal, Low };

// A caller's standing at one lane: when the lane last gave it a thread. Whoever asks on a
// caller's behalf keeps it for as long as the caller asks (a connection keeps one for each lane),
// so that the lane remembers the caller between its tasks. Touched under its lane's lock only.
struct LaneStanding {
  std::uint64_t last_served = 0;  // 0: never
};
// Whom a task is for: the lane shares its threads between callers, not between tasks. Empty: one
// caller for every task posted without one.
using LaneCaller = std::shared_ptr<LaneStanding>;

// Threads for work that blocks (hashing a file, waiting for a process): a thread of its own for
// each task in flight, up to `cap` at once. Beyond that, tasks wait, and each thread that comes
// free goes to the caller with the fewest tasks running, and among those to the one the lane
// served least recently (one never served first, then in the order they came); a caller's own
// tasks keep their order. So a caller that comes to a busy lane waits for the next thread, however
// many tasks other callers queue and however often they come back, unless others were served as
// long ago as it was. A thread that finds nothing left to do waits a little for more (`kLinger`)
// and then ends, so that a burst of tasks does not make and end a thread for each, and an idle
// lane soon holds no thread. Lanes are independent: a task in one never waits for a thread of
// another.
class BlockingLane {
 public:
  static constexpr std::chrono::seconds kLinger{2};

  explicit BlockingLane(std::size_t cap, LanePriority priority = LanePriority::Normal)
      : cap_(cap), priority_(priority) {}
  // Waits for the lane's threads: lingering ones end at once, busy ones after their task.
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  // Runs `task` for `caller` on a thread of the lane. Throws std::bad_alloc when neither a thread
  // nor room in the queue can be had and no thread of the lane is left to run it.
  void Post(const LaneCaller& caller, std::packaged_task<void()> task);

  // Threads the lane runs now (busy or lingering), and tasks waiting for one.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Caller {
    LaneCaller standing;            // kept while the caller has tasks here
    std::uint64_t last_served = 0;  // its standing's, which only this lane changes
    std::size_t running = 0;
    std::uint64_t came = 0;  // its place among callers served as long ago, while it waits
    std::deque<std::packaged_task<void()>> waiting;
  };
  using Key = const LaneStanding*;
  // The callers with tasks waiting, the next to get a thread first.
  using TurnOrder = std::set<std::tuple<std::size_t, std::uint64_t, std::uint64_t, Key>>;

  // Runs the lane's tasks until none is left; the body of each lane thread.
  void Drain();
  // Starts a thread that drains the lane; false when none can be had.
  bool StartThread();
  // Where `caller` (with tasks waiting) stands in turns_.
  static TurnOrder::value_type TurnOf(Key id, const Caller& caller) {
    return {caller.running, caller.last_served, caller.came, id};
  }

  const std::size_t cap_;
  const LanePriority priority_;
  mutable std::mutex mutex_;
  std::condition_variable more_;             // a task came for the lingering threads
  std::unordered_map<Key, Caller> callers_;  // those with tasks running or waiting
  TurnOrder turns_;
  std::uint64_t next_came_ = 0;
  std::uint64_t served_ = 0;  // threads given to callers so far: each one's last_served
  std::size_t waiting_ = 0;
  std::size_t running_ = 0;
  std::size_t lingering_ = 0;  // of those running, the threads waiting for a task
  bool ending_ = false;
  std::condition_variable ended_;  // the last thread has ended
};

}  // namespace orvalink::hub
