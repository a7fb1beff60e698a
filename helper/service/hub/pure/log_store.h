#pragma once

#include <cstddef>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pure/shared_text.h"

namespace orvalink::hub {

// The newest lines that cores wrote to standard error, and start error texts, oldest first.
// Every entry ends with one LF. The oldest entry makes way for each new one when the store is
// full.
class LogStore {
 public:
  static constexpr std::size_t kCapacity = 100;

  // Entries are charged to `budget` while the log or any snapshot holds them, and their bytes
  // come from `memory`. A core that writes without end makes a 64 KiB entry as often as its pipe
  // fills, and entries made way in whatever order their readers let them go: the service gives
  // the log memory that keeps large blocks apart from the small ones connections take.
  explicit LogStore(ByteBudget& budget = HeldBytes(),
                    std::pmr::memory_resource* memory = std::pmr::get_default_resource());
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  void Append(std::string_view text);

  // All entries, oldest first, joined with one LF between entries: consecutive lines show
  // an empty line between them. Empty store: the empty text. The snapshot copies no entry: it
  // shares them with the log and with every other snapshot, so readers of a log that changes
  // all the time cost a list of entries each, and what a reply holds that the log does not is
  // only the entries that have made way since it began. Made once after each change and shared
  // by every caller until the next.
  SharedText Joined() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SharedText> entries_;  // a ring once full; `oldest_` is where it starts
  std::size_t oldest_ = 0;
  ByteBudget& budget_;
  std::pmr::memory_resource* memory_;
  mutable std::optional<SharedText> joined_;  // none once an entry has come since
};

}  // namespace orvalink::hub
