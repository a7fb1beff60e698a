#include "pure/log_store.h"

#include "pure/line_splitter.h"

namespace orvalink::hub {

namespace {

// An entry that is a whole piece of a longer line, with its LF and the empty line after it.
constexpr std::size_t kPieceEntry = LineSplitter::kMaxLineBytes + 2;

}  // namespace

class LogStore::Spares : public SharedText::Recycler {
 public:
  Spares() { strings_.reserve(kSpareEntries); }  // so that taking one back never allocates
  std::string Take() {
    std::lock_guard lock(mutex_);
    if (strings_.empty()) return {};
    std::string string = std::move(strings_.back());
    strings_.pop_back();
    return string;
  }
  void Recycle(std::string text) noexcept override {
    if (text.capacity() < kPieceEntry) return;
    std::lock_guard lock(mutex_);
    if (strings_.size() < kSpareEntries) strings_.push_back(std::move(text));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> strings_;
};

LogStore::LogStore(ByteBudget& budget) : budget_(budget), spares_(std::make_shared<Spares>()) {
  entries_.reserve(kCapacity);
}

void LogStore::Append(std::string_view text) {
  // A whole piece of a longer line: cut at most 3 bytes short of it, between characters.
  const bool piece = text.size() <= LineSplitter::kMaxLineBytes && text.size() + 3 >= LineSplitter::kMaxLineBytes;
  std::string entry = piece ? spares_->Take() : std::string();
  entry.clear();
  entry.reserve(piece ? kPieceEntry : text.size() + 2);
  entry += text;
  // Each entry keeps the empty line that parts it from the next, so that a snapshot is its entries
  // one after another, the last one's cut off: one piece for each, for a gathering write to send.
  entry += "\n\n";
  // Bounded by the log's capacity and the pieces the reader cuts; charged so that entries that
  // made way and that unread replies still hold count toward the marks.
  budget_.ForceCharge(entry.size());
  SharedText shared = SharedText::Charged(std::move(entry), budget_, piece ? spares_ : nullptr);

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
