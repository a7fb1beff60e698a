#include "pure/log_store.h"

namespace orvalink::hub {

LogStore::LogStore(ByteBudget& budget, std::pmr::memory_resource* memory) : budget_(budget), memory_(memory) {
  entries_.reserve(kCapacity);
}

void LogStore::Append(std::string_view text) {
  std::pmr::string entry(memory_);
  entry.reserve(text.size() + 2);
  entry += text;
  // Each entry keeps the empty line that parts it from the next, so that a snapshot is its entries
  // one after another, the last one's cut off: one piece for each, for a gathering write to send.
  entry += "\n\n";
  // Bounded by the log's capacity and the pieces the reader cuts; charged whatever the budget
  // holds, so that entries that made way and that unread replies still hold count toward the marks.
  SharedText shared = SharedText::Charged(std::move(entry), budget_);

  {
    std::lock_guard lock(mutex_);
    joined_.reset();
    if (entries_.size() < kCapacity) {
      entries_.push_back(std::move(shared));
    } else {
      entries_[oldest_] = std::move(shared);
      oldest_ = (oldest_ + 1) % kCapacity;
    }
  }
  // The entry that made way stays charged while unread replies keep it.
  budget_.ShedIfOverfull();
}

SharedText LogStore::Joined() const {
  std::lock_guard lock(mutex_);
  if (joined_) return *joined_;
  std::vector<SharedText> parts;
  parts.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) parts.push_back(entries_[(oldest_ + i) % entries_.size()]);
  joined_ = SharedText::Concat(std::move(parts), 1, budget_);
  return *joined_;
}

}  // namespace orvalink::hub
