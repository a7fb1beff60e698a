#include "os/core_slot.h"

#include "os/core_process.h"
#include "os/log_reader.h"
#include "os/system_error.h"

namespace orvalink::hub {

void CoreSlot::Stop() {
  std::lock_guard lock(mutex_);
  StopLocked();
}

void CoreSlot::StopLocked() {
  std::optional<Core> core = std::exchange(core_, std::nullopt);
  if (core) TerminateCore(core->process.get());
}

ReplaceOutcome CoreSlot::Replace(HANDLE program, std::string_view path, std::string_view arg,
                                 const std::shared_ptr<LogStore>& log) {
  std::lock_guard lock(mutex_);
  StopLocked();

  LaunchResult launched = LaunchCore(program, path, arg);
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
