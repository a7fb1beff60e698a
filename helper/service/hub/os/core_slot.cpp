#include "os/core_slot.h"

#include <future>
#include <optional>
#include <utility>

#include "os/core_process.h"
#include "os/log_reader.h"
#include "os/system_error.h"

namespace orvalink::hub {
namespace {

// Runs `work` on `lane` as the caller of the lane task that this thread runs, and waits for it;
// what `work` throws is thrown here.
template <class Work>
void InTurn(BlockingLane& lane, Work work) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> done = task.get_future();
  lane.Post(BlockingLane::CurrentCaller(), std::move(task));
  done.get();
}

}  // namespace

CoreSlot::Alternation::Held CoreSlot::Alternation::Enter(Kind kind) {
  std::unique_lock lock(mutex_);
  waiting_[kind] = true;
  changed_.wait(lock, [&] { return !busy_ && !(waiting_[1 - kind] && last_ == kind); });
  waiting_[kind] = false;
  busy_ = true;
  last_ = kind;
  return Held{*this};
}

void CoreSlot::Alternation::Leave() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  changed_.notify_all();
}

void CoreSlot::Stop() {
  InTurn(stops_, [this] {
    const auto held = alternation_.Enter(Alternation::kStop);
    StopInTurn();
  });
}

ReplaceOutcome CoreSlot::Replace(const Verification& verified, std::string_view path, std::string_view arg,
                                 const std::shared_ptr<LogStore>& log, const StillWanted& still_wanted) {
  std::optional<ReplaceOutcome> outcome;
  InTurn(launches_, [&] {
    const auto held = alternation_.Enter(Alternation::kLaunch);
    // A turn may come seconds after the file was verified: a caller that has gone meanwhile
    // gets no core launched for nobody, and the one running stays.
    if (still_wanted && !still_wanted()) {
      outcome = CoreWantedByNobody{};
    } else {
      outcome = ReplaceInTurn(verified, path, arg, log);
    }
  });
  return std::move(*outcome);
}

void CoreSlot::StopInTurn() {
  std::optional<Core> core = std::exchange(core_, std::nullopt);
  if (core) TerminateCore(core->process.get());
}

ReplaceOutcome CoreSlot::ReplaceInTurn(const Verification& verified, std::string_view path, std::string_view arg,
                                       const std::shared_ptr<LogStore>& log) {
  StopInTurn();

  LaunchResult launched = LaunchCore(verified, path, arg);
  if (auto* failure = std::get_if<LaunchFailure>(&launched)) {
    if (failure->substituted) return CoreNotTheVerifiedFile{};
    log->Append(failure->error);
    return CoreStartFailed{std::move(failure->error)};
  }
  LaunchedCore& core = std::get<LaunchedCore>(launched);
  if (std::uint32_t error = StartLogReader(std::move(core.stderr_read), log)) {
    // A core whose output nobody reads would block on its first full pipe: do not keep it.
    TerminateCore(core.process.get());
    std::string text = SystemErrorText(error);
    log->Append(text);
    return CoreStartFailed{std::move(text)};
  }
  core_ = Core{std::move(core.process), std::move(core.thread)};
  return CoreStarted{};
}

}  // namespace orvalink::hub
