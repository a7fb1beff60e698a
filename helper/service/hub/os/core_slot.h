#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pure/blocking_lane.h"
#include "pure/log_store.h"
#include "unique_resource.h"

namespace orvalink::hub {

// What became of a Replace: the core started; it could not be started (the start error text,
// which also went into the log); or the process proved to be another file than the one verified,
// which is a refusal, logged nowhere.
struct CoreStarted {};
struct CoreStartFailed {
  std::string error;
};
struct CoreNotTheVerifiedFile {};
using ReplaceOutcome = std::variant<CoreStarted, CoreStartFailed, CoreNotTheVerifiedFile>;

// The one core program the helper runs. The slot is not watched: a core that exits by itself
// stays in it until the next Stop or Replace.
class CoreSlot {
 public:
  // Terminates the core in the slot with exit code 1, waits for it and empties the slot.
  void Stop();

  // Stops the running core and starts the verified file `program`, named `path` by the caller,
  // with `arg` in its place, in one turn, so that no core is ever displaced without being
  // stopped.
  ReplaceOutcome Replace(HANDLE program, std::string_view path, std::string_view arg,
                         const std::shared_ptr<LogStore>& log);

 private:
  struct Core {
    UniqueHandle process;
    UniqueHandle thread;
  };
  void StopInTurn();
  ReplaceOutcome ReplaceInTurn(HANDLE program, std::string_view path, std::string_view arg,
                               const std::shared_ptr<LogStore>& log);

  std::optional<Core> core_;  // touched only in turns_
  // Stop and Replace run here one at a time, in turns between the callers of the lane tasks that
  // ask (BlockingLane::CurrentCaller): however many starts and stops one caller has on the lanes,
  // another's waits for one turn of each caller, not for all of them, as it would behind a lock.
  BlockingLane turns_{1};
};

}  // namespace orvalink::hub
