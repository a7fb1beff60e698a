#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pure/shared_text.h"

namespace orvalink::hub {

// The newest lines that cores wrote to standard error, and start error texts, oldest first.
// Every entry ends with one LF. Room for all entries is reserved once; the oldest entry makes
// way for each new one when the store is full.
class LogStore {
 public:
  static constexpr std::size_t kCapacity = 100;

  // Snapshots are charged to `budget` while any reader holds them.
  explicit LogStore(ByteBudget& budget = HeldBytes());
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  void Append(std::string_view text);

  // All entries, oldest first, joined with one LF between entries: consecutive lines show
  // an empty line between them. Empty store: the empty text. Made once after each change and
  // shared by every caller until the next, so that readers of the log cost no copy each. When
  // the budget has no room for a new snapshot, readers get the newest one made, a little older.
  SharedText Joined() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;  // a ring once full; `oldest_` is where it starts
  std::size_t oldest_ = 0;
  ByteBudget& budget_;
  mutable std::optional<SharedText> joined_;  // none once an entry has come since
  mutable SharedText newest_;                 // the last snapshot made, for when there is no room
};

}  // namespace orvalink::hub
