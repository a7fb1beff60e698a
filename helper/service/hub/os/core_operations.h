#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "os/core_slot.h"
#include "os/paged_memory.h"
#include "pure/blocking_lane.h"
#include "pure/log_store.h"
#include "pure/operations.h"

namespace orvalink::hub {

// The operations over the real core program: verification, CoreSlot and LogStore.
class CoreOperations final : public Operations {
 public:
  // `slot_turns`: the lane of one thread that the core slot's turns run on, which outlives this.
  // `expected_size`, when known, is the size of the file of `expected_digest`.
  CoreOperations(BlockingLane& slot_turns, std::string expected_digest,
                 std::optional<std::uint64_t> expected_size = std::nullopt,
                 std::shared_ptr<LogStore> log = std::make_shared<LogStore>(HeldBytes(), &PagedMemory::Process()));

  std::string Ping() override;
  using Operations::Start;
  void Start(std::string_view path, std::string_view arg, const StillWanted& still_wanted, Answer answer) override;
  bool MayBeGenuine(std::string_view path) override;
  void StartIfMayBeGenuine(std::string_view path, std::string_view arg, const StillWanted& still_wanted,
                           MaybeAnswer answer) override;
  using Operations::Stop;
  void Stop(Answer answer) override;
  SharedText Logs() override;

 private:
  // Verifies `path` (only of `only_of_size`, when given: any other gets nothing), then starts it.
  void StartOfSize(std::string_view path, std::string_view arg, const StillWanted& still_wanted,
                   std::optional<std::uint64_t> only_of_size, MaybeAnswer answer);

  const std::string expected_digest_;
  const std::optional<std::uint64_t> expected_size_;
  std::shared_ptr<LogStore> log_;
  CoreSlot slot_;
};

}  // namespace orvalink::hub
