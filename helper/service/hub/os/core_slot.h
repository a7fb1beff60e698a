#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os/verification.h"
#include "pure/blocking_lane.h"
#include "pure/log_store.h"
#include "pure/operations.h"
#include "pure/slot_turn.h"
#include "unique_resource.h"

namespace orvalink::hub {

// What became of a Replace (see TakeTurn for what each means to a start that was merged).
using ReplaceOutcome = std::variant<CoreStarted, CoreStartFailed, CoreNotTheVerifiedFile, CoreWantedByNobody>;

// The one core program the helper runs. The slot is not watched: a core that exits by itself
// stays in it until the next Stop or Replace.
//
// Stops and starts queue for turns, in the order they come, and wait holding no thread. The
// slot runs no thread of its own: its turns run on the lane it is given, one at a time, and a turn
// takes every ask queued by then and does, in one stop and at most one launch, what doing them
// one after another would leave (TakeTurn). So an ask waits for the turn under way and its own,
// however many callers stop or start the core at once: a start that a hundred others would each
// have undone costs nobody a launch of its own.
class CoreSlot {
 public:
  // `turns`: a lane of one thread, which must outlive the slot.
  explicit CoreSlot(BlockingLane& turns) : turns_(turns) {}
  // Waits for a turn under way.
  ~CoreSlot();
  CoreSlot(const CoreSlot&) = delete;
  CoreSlot& operator=(const CoreSlot&) = delete;

  // Terminates the core in the slot with exit code 1, waits for it and empties the slot; then
  // calls `stopped`, on the lane's thread.
  void Stop(std::function<void()> stopped);

  // Stops the running core and starts the `verified` file, named `path` by the caller, with
  // `arg` in its place, in one turn, so that no core is ever displaced without being stopped;
  // unless `still_wanted`, asked when the turn comes, says that the caller has gone. `done` gets
  // the outcome on the lane's thread. `verified` keeps the file and its way held until then.
  void Replace(std::shared_ptr<const Verification> verified, std::string_view path, std::string_view arg,
               std::shared_ptr<LogStore> log, StillWanted still_wanted, std::function<void(ReplaceOutcome)> done);

  // The same, waiting: never on the lane's thread.
  void Stop();
  ReplaceOutcome Replace(std::shared_ptr<const Verification> verified, std::string_view path, std::string_view arg,
                         std::shared_ptr<LogStore> log, StillWanted still_wanted = {});

  // Asks waiting for a turn, the one under way not counted: for tests that must know they queued.
  std::size_t waiting() const;

 private:
  struct Core {
    UniqueHandle process;
    UniqueHandle thread;
  };
  // A stop, or a start with what it launches.
  struct Ask {
    std::shared_ptr<const Verification> verified;  // none: a stop
    std::string path, arg;
    std::shared_ptr<LogStore> log;
    StillWanted still_wanted;
    std::function<void(SlotAnswer)> done;
  };

  // Queues `ask`, and has a turn taken on the lane unless one is under way.
  void Queue(Ask ask);
  // Takes turns until no ask is left; the lane's task.
  void TakeTurns();
  std::vector<SlotAnswer> RunTurn(const std::deque<Ask>& asks);
  void StopCore();
  SlotAnswer Launch(const Ask& ask);

  BlockingLane& turns_;
  const LaneCaller standing_ = std::make_shared<LaneStanding>();  // the slot is the lane's one caller
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Ask> queue_;
  bool in_turn_ = false;      // a task of the lane takes turns
  std::optional<Core> core_;  // touched only by the lane's thread
};

}  // namespace orvalink::hub
