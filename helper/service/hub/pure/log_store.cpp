#include "pure/log_store.h"

namespace orvalink::hub {

LogStore::LogStore() { entries_.reserve(kCapacity); }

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
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += entries_[(oldest_ + i) % entries_.size()];
  }
  // Counted in the budget while any reply still sends it.
  joined_ = SharedText::Counted(std::move(joined), HeldBytes());
  return *joined_;
}

}  // namespace orvalink::hub
