#include "pure/log_store.h"

namespace orvalink::hub {

LogStore::LogStore() { entries_.reserve(kCapacity); }

void LogStore::Append(std::string_view text) {
  std::string entry;
  entry.reserve(text.size() + 1);
  entry += text;
  entry += '\n';

  std::lock_guard lock(mutex_);
  if (entries_.size() < kCapacity) {
    entries_.push_back(std::move(entry));
  } else {
    entries_[oldest_] = std::move(entry);
    oldest_ = (oldest_ + 1) % kCapacity;
  }
}

std::string LogStore::Joined() const {
  std::lock_guard lock(mutex_);
  std::string joined;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += entries_[(oldest_ + i) % entries_.size()];
  }
  return joined;
}

}  // namespace orvalink::hub
