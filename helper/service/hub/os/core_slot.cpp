#include "os/core_slot.h"

#include <windows.h>

#include <future>
#include <utility>

#include "os/core_process.h"
#include "os/log_reader.h"
#include "os/system_error.h"

namespace orvalink::hub {

CoreSlot::~CoreSlot() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !in_turn_; });
}

void CoreSlot::Stop(std::function<void()> stopped) {
  Ask ask;
  ask.done = [stopped = std::move(stopped)](const SlotAnswer&) { stopped(); };
  Queue(std::move(ask));
}

void CoreSlot::Replace(std::shared_ptr<const Verification> verified, std::string_view path, std::string_view arg,
                       std::shared_ptr<LogStore> log, StillWanted still_wanted,
                       std::function<void(ReplaceOutcome)> done) {
  Ask ask;
  ask.verified = std::move(verified);
  ask.path = path, ask.arg = arg;
  ask.log = std::move(log);
  ask.still_wanted = std::move(still_wanted);
  ask.done = [done = std::move(done)](SlotAnswer answer) {
    std::visit(
        [&](auto& each) {
          if constexpr (std::is_same_v<std::decay_t<decltype(each)>, CoreStopped>) {
            done(CoreStarted{});  // a start is never answered so; here for the variant's sake
          } else {
            done(std::move(each));
          }
        },
        answer);
  };
  Queue(std::move(ask));
}

void CoreSlot::Stop() {
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  Stop([stopped] { stopped->set_value(); });
  done.get();
}

ReplaceOutcome CoreSlot::Replace(std::shared_ptr<const Verification> verified, std::string_view path,
                                 std::string_view arg, std::shared_ptr<LogStore> log, StillWanted still_wanted) {
  auto outcome = std::make_shared<std::promise<ReplaceOutcome>>();
  std::future<ReplaceOutcome> done = outcome->get_future();
  Replace(std::move(verified), path, arg, std::move(log), std::move(still_wanted),
          [outcome](ReplaceOutcome each) { outcome->set_value(std::move(each)); });
  return done.get();
}

std::size_t CoreSlot::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void CoreSlot::Queue(Ask ask) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(ask));
    if (in_turn_) return;
    in_turn_ = true;
  }
  try {
    turns_.Post(standing_, std::packaged_task<void()>([this] { TakeTurns(); }));
  } catch (...) {
    // No thread to take the turn: the ask fails toward its caller, as it came alone.
    std::lock_guard lock(mutex_);
    queue_.pop_back();
    in_turn_ = false;
    idle_.notify_all();
    throw;
  }
}

void CoreSlot::TakeTurns() {
  for (;;) {
    std::deque<Ask> turn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        in_turn_ = false;
        idle_.notify_all();
        return;
      }
      turn.swap(queue_);
    }
    std::vector<SlotAnswer> answers;
    try {
      answers = RunTurn(turn);
    } catch (const std::bad_alloc&) {
      // Out of memory in the middle of a turn: each of its asks is told so; the slot goes on.
      answers.assign(turn.size(), CoreStartFailed{SystemErrorText(ERROR_NOT_ENOUGH_MEMORY)});
    }
    for (std::size_t i = 0; i < turn.size(); ++i) {
      try {
        turn[i].done(std::move(answers[i]));
      } catch (...) {
        // An answer that cannot be handed on (out of memory) is lost with its request, not the slot.
      }
    }
  }
}

std::vector<SlotAnswer> CoreSlot::RunTurn(const std::deque<Ask>& asks) {
  // A turn may come seconds after a file was verified: a caller that has gone meanwhile gets no
  // core launched for nobody.
  std::vector<SlotAsk> kinds;
  kinds.reserve(asks.size());
  for (const Ask& ask : asks) {
    if (!ask.verified) {
      kinds.push_back(SlotAsk::Stop);
    } else {
      const bool gone = ask.still_wanted && !ask.still_wanted();
      kinds.push_back(gone ? SlotAsk::Gone : SlotAsk::Start);
    }
  }
  return TakeTurn(
      kinds, [this] { StopCore(); }, [&](std::size_t i) { return Launch(asks[i]); });
}

void CoreSlot::StopCore() {
  std::optional<Core> core = std::exchange(core_, std::nullopt);
  if (core) TerminateCore(core->process.get());
}

SlotAnswer CoreSlot::Launch(const Ask& ask) {
  LaunchResult launched = LaunchCore(*ask.verified, ask.path, ask.arg);
  if (auto* failure = std::get_if<LaunchFailure>(&launched)) {
    if (failure->substituted) return CoreNotTheVerifiedFile{};
    ask.log->Append(failure->error);
    return CoreStartFailed{std::move(failure->error)};
  }
  LaunchedCore& core = std::get<LaunchedCore>(launched);
  if (std::uint32_t error = StartLogReader(std::move(core.stderr_read), ask.log)) {
    // A core whose output nobody reads would block on its first full pipe: do not keep it.
    TerminateCore(core.process.get());
    std::string text = SystemErrorText(error);
    ask.log->Append(text);
    return CoreStartFailed{std::move(text)};
  }
  core_ = Core{std::move(core.process), std::move(core.thread)};
  return CoreStarted{};
}

}  // namespace orvalink::hub
