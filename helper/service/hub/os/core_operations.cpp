#include "os/core_operations.h"

#include "os/core_slot.h"
#include "os/verification.h"
#include "os/way_trust.h"

namespace orvalink::hub {

CoreOperations::CoreOperations(BlockingLane& slot_turns, std::string expected_digest,
                               std::optional<std::uint64_t> expected_size, std::shared_ptr<LogStore> log)
    : expected_digest_(std::move(expected_digest)),
      expected_size_(expected_size),
      log_(std::move(log)),
      slot_(slot_turns) {}

std::string CoreOperations::Ping() { return expected_digest_; }

void CoreOperations::Start(std::string_view path, std::string_view arg, const StillWanted& still_wanted,
                           Answer answer) {
  StartOfSize(path, arg, still_wanted, std::nullopt,
              [answer = std::move(answer)](std::optional<std::string> text) { answer(std::move(text).value()); });
}

void CoreOperations::StartIfMayBeGenuine(std::string_view path, std::string_view arg, const StillWanted& still_wanted,
                                         MaybeAnswer answer) {
  if (!MayBeGenuine(path)) return answer(std::nullopt);
  StartOfSize(path, arg, still_wanted, expected_size_, std::move(answer));
}

void CoreOperations::StartOfSize(std::string_view path, std::string_view arg, const StillWanted& still_wanted,
                                 std::optional<std::uint64_t> only_of_size, MaybeAnswer answer) {
  Verification verified = VerifyProgram(path, expected_digest_, still_wanted, only_of_size);
  if (verified.other_size) return answer(std::nullopt);
  if (!verified.accepted) return answer(std::move(verified.refusal));
  // The genuine file beside a planted DLL, or by a way that can be swapped, would run what the
  // caller planted: the whole way must be one that only administrators can change. Refused like
  // a failed launch, but the running core stays.
  if (std::optional<std::string> refusal = RefusalForWayTo(verified.file.get(), verified.folders)) {
    log_->Append(*refusal);
    return answer(std::move(*refusal));
  }
  // `verified` keeps the file open and unchangeable, and the folders on its way unrenamable,
  // until the process has been created from it and its image checked.
  slot_.Replace(std::make_shared<const Verification>(std::move(verified)), path, arg, log_, still_wanted,
                [answer = std::move(answer), digest = expected_digest_](ReplaceOutcome outcome) {
                  if (auto* failed = std::get_if<CoreStartFailed>(&outcome)) return answer(std::move(failed->error));
                  // A process that proved to be another file was never verified: no digest to show
                  // for it. Nor is there for a caller that has gone, as when it goes in the middle
                  // of the hash.
                  if (std::holds_alternative<CoreStarted>(outcome)) return answer("");
                  answer(RefusalMessage("", digest));
                });
}

bool CoreOperations::MayBeGenuine(std::string_view path) {
  if (!expected_size_) return true;
  const std::optional<std::uint64_t> size = SizeOfFile(path);
  return !size || *size == *expected_size_;
}

void CoreOperations::Stop(Answer answer) {
  slot_.Stop([answer = std::move(answer)] { answer(""); });
}

SharedText CoreOperations::Logs() { return log_->Joined(); }

}  // namespace orvalink::hub
