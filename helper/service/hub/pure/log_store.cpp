#include "pure/log_store.h"

namespace orvalink::hub {

LogStore::LogStore(ByteBudget& budget) : budget_(budget) { entries_.reserve(kCapacity); }

void LogStore::Append(std::string_view text) {
  std::string entry;
  entry.reserve(text.size() + 1);
  entry += text;
  entry += '\n';

  std::lock_guard lock(mutex_);
  joined_.reset();
  if (entries_.size() < kCapacity) {
    entries_.push_back(std::move(entry));
  } else {
    entries_[oldest_] = std::move(entry);
    oldest_ = (oldest_ + 1) % kCapacity;
  }
}

SharedText LogStore::Joined() const {
  std::lock_guard lock(mutex_);
  if (joined_) return *joined_;
  // One allocation of the exact size: growing by doubling would ask for up to twice the log.
  std::size_t size = entries_.empty() ? 0 : entries_.size() - 1;
  for (const std::string& entry : entries_) size += entry.size();
  // Charged before it is made. Readers that keep their replies unread while the log changes
  // would otherwise hold a snapshot each; past the budget, they share the newest one made.
  if (!budget_.TryCharge(size)) {
    if (!newest_.empty()) return newest_;
    budget_.ForceCharge(size);  // the first snapshot is always made
  }
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += entries_[(oldest_ + i) % entries_.size()];
  }
  joined_ = SharedText::Charged(std::move(joined), budget_);
  newest_ = *joined_;
  return *joined_;
}

}  // namespace orvalink::hub
