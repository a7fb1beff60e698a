#pragma once

#include <cstddef>
#include <memory>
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

  // Entries are charged to `budget` while the log or any snapshot holds them.
  explicit LogStore(ByteBudget& budget = HeldBytes());
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  void Append(std::string_view text);

  // Entries that are whole pieces of a longer line (LineSplitter::kMaxLineBytes, less the few
  // bytes of a cut between characters) take their strings from those of such entries that have
  // gone, and give theirs back. A core that writes without end makes one as often as its pipe
  // fills, and each string left to the heap's free blocks was split up by the small blocks that
  // connections take meanwhile, so that the next entry took fresh pages.
  static constexpr std::size_t kSpareEntries = 8;  // kept for entries to come (512 KiB); the rest go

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
  class Spares;
  std::shared_ptr<Spares> spares_;            // shared with the entries, which may outlive the store
  mutable std::optional<SharedText> joined_;  // none once an entry has come since
};

}  // namespace orvalink::hub
