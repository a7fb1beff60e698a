#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pure/blocking_lane.h"
#include "pure/log_store.h"
#include "os/verification.h"
#include "pure/operations.h"
#include "unique_resource.h"

namespace orvalink::hub {

// What became of a Replace: the core started; it could not be started (the start error text,
// which also went into the log); or the process proved to be another file, or from another
// folder, than the one verified,
// which is a refusal, logged nowhere.
struct CoreStarted {};
struct CoreStartFailed {
  std::string error;
};
struct CoreNotTheVerifiedFile {};
// Its caller had gone by the time its turn came: nothing was stopped or started.
struct CoreWantedByNobody {};
using ReplaceOutcome = std::variant<CoreStarted, CoreStartFailed, CoreNotTheVerifiedFile, CoreWantedByNobody>;

// The one core program the helper runs. The slot is not watched: a core that exits by itself
// stays in it until the next Stop or Replace.
class CoreSlot {
 public:
  // Terminates the core in the slot with exit code 1, waits for it and empties the slot.
  void Stop();

  // Stops the running core and starts the `verified` file, named `path` by the caller,
  // with `arg` in its place, in one turn, so that no core is ever displaced without being
  // stopped; unless `still_wanted`, asked when the turn comes, says that the caller has gone.
  ReplaceOutcome Replace(const Verification& verified, std::string_view path, std::string_view arg,
                         const std::shared_ptr<LogStore>& log, const StillWanted& still_wanted = {});

 private:
  struct Core {
    UniqueHandle process;
    UniqueHandle thread;
  };
  void StopInTurn();
  ReplaceOutcome ReplaceInTurn(const Verification& verified, std::string_view path, std::string_view arg,
                               const std::shared_ptr<LogStore>& log);

  // Whose go it is at the slot, between the thread that stops and the thread that launches:
  // when both wait, they take turns.
  class Alternation {
   public:
    enum Kind { kStop, kLaunch };
    // The slot, held until this goes.
    struct Held {
      Alternation& alternation;
      ~Held() { alternation.Leave(); }
    };
    [[nodiscard]] Held Enter(Kind kind);

   private:
    void Leave();

    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;
    bool waiting_[2] = {false, false};
    Kind last_ = kStop;
  };

  std::optional<Core> core_;  // touched only between Enter and Leave
  Alternation alternation_;
  // Stops, and launches, each run on a thread of their own, in turns between the callers of the
  // lane tasks that ask (BlockingLane::CurrentCaller), and the two threads alternate at the slot.
  // So another caller's stop waits for at most one launch and the stops of the callers ahead of
  // it (quick once the slot is empty), not for every start queued, as it would behind a lock;
  // and a start waits for one launch of each caller ahead of it, whatever stops are asked.
  BlockingLane stops_{1};
  BlockingLane launches_{1};
};

}  // namespace orvalink::hub
