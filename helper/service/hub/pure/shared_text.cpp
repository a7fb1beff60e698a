#include "pure/shared_text.h"

#include <algorithm>
#include <cstring>

namespace orvalink::hub {

namespace {

// A piece and the string that holds its bytes.
template <typename String>
struct OwnedText {
  explicit OwnedText(String owned) : text(std::move(owned)), view(text) {}
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;
  const String text;
  const std::string_view view;
};

// What a block of the heap costs beside what it holds, and a shared owner's counts beside it.
constexpr std::size_t kHeapHeader = 16;
constexpr std::size_t kSharedCounts = 16;

std::size_t PieceCost(std::size_t bytes);

// A piece charged to the budget while it lives.
struct CountedText : OwnedText<std::pmr::string> {
  CountedText(std::pmr::string counted, ByteBudget& in) : OwnedText(std::move(counted)), budget(in) {
    budget.ForceCharge(Cost());
  }
  ~CountedText() { budget.Release(Cost()); }
  std::size_t Cost() const { return PieceCost(text.size()); }
  ByteBudget& budget;
};

// A piece's bytes, and beside them its owner in one block with its counts and the heap's header of
// its string.
std::size_t PieceCost(std::size_t bytes) { return bytes + sizeof(CountedText) + kSharedCounts + 2 * kHeapHeader; }

}  // namespace

struct SharedText::Joined {
  Joined(std::vector<SharedText> joined, std::size_t size, ByteBudget& in) : parts(std::move(joined)), budget(in) {
    ends.reserve(parts.size());
    std::size_t end = 0;
    for (const SharedText& part : parts) {
      end = std::min(end + part.size(), size);
      ends.push_back(end);
    }
    budget.ForceCharge(Cost());
  }
  ~Joined() { budget.Release(Cost()); }
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;
  std::size_t Cost() const {
    return sizeof(Joined) + kSharedCounts + 3 * kHeapHeader + parts.capacity() * sizeof(SharedText) +
           ends.capacity() * sizeof(std::size_t);
  }
  // Part `i` as the text has it: the last one may be cut short.
  std::string_view Part(std::size_t i) const {
    const std::size_t begins = i == 0 ? 0 : ends[i - 1];
    return parts[i].text_ ? parts[i].text_->substr(0, ends[i] - begins) : std::string_view();
  }

  const std::vector<SharedText> parts;
  std::vector<std::size_t> ends;  // where each part ends in the text
  ByteBudget& budget;
};

SharedText::SharedText(std::string text) {
  auto owner = std::make_shared<const OwnedText<std::string>>(std::move(text));
  text_ = std::shared_ptr<const std::string_view>(owner, &owner->view);
  size_ = text_->size();
}

SharedText SharedText::Charged(std::pmr::string text, ByteBudget& budget) {
  SharedText shared;
  auto owner = std::make_shared<const CountedText>(std::move(text), budget);
  shared.text_ = std::shared_ptr<const std::string_view>(owner, &owner->view);
  shared.size_ = shared.text_->size();
  return shared;
}

SharedText SharedText::Concat(std::vector<SharedText> parts, std::size_t cut, ByteBudget& budget) {
  SharedText shared;
  std::size_t size = 0;
  for (const SharedText& part : parts) size += part.size();
  size -= std::min(cut, size);
  if (size == 0) return shared;
  shared.joined_ = std::make_shared<const Joined>(std::move(parts), size, budget);
  shared.size_ = size;
  return shared;
}

std::string SharedText::str() const {
  std::string whole(size_, '\0');
  CopyOut(0, whole);
  return whole;
}

std::size_t SharedText::Pieces(std::size_t offset, std::span<std::string_view> out) const {
  std::size_t count = 0;
  auto add = [&](std::string_view piece) {
    if (count == out.size()) return false;
    if (offset >= piece.size()) {
      offset -= piece.size();
      return true;
    }
    out[count++] = piece.substr(offset);
    offset = 0;
    return true;
  };
  if (text_) {
    add(*text_);
    return count;
  }
  if (!joined_) return 0;
  // From the part that holds `offset`: HTTP/2 asks for each frame's worth, far into the text.
  const auto& ends = joined_->ends;
  std::size_t first = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), offset) - ends.begin());
  if (first > 0) offset -= ends[first - 1];
  for (std::size_t i = first; i < joined_->parts.size(); ++i) {
    if (!add(joined_->Part(i))) break;
  }
  return count;
}

std::size_t SharedText::CopyOut(std::size_t offset, std::span<char> out) const {
  std::size_t copied = 0;
  std::string_view pieces[16];
  while (copied < out.size()) {
    const std::size_t count = Pieces(offset + copied, pieces);
    if (count == 0) break;
    for (std::size_t i = 0; i < count && copied < out.size(); ++i) {
      const std::size_t n = std::min(pieces[i].size(), out.size() - copied);
      std::memcpy(out.data() + copied, pieces[i].data(), n);
      copied += n;
    }
  }
  return copied;
}

SharedText::Weak SharedText::weak() const {
  Weak weak;
  weak.text_ = text_;
  weak.joined_ = joined_;
  weak.size_ = size_;
  return weak;
}

SharedText SharedText::Weak::lock() const {
  SharedText text;
  text.text_ = text_.lock();
  text.joined_ = joined_.lock();
  if (text.text_ || text.joined_) text.size_ = size_;
  return text;
}

std::span<const SharedText> SharedText::parts() const {
  if (!joined_) return {};
  return joined_->parts;
}

std::size_t SharedText::PartsBegun(std::size_t offset) const {
  if (!joined_) return 0;
  const auto& ends = joined_->ends;
  const auto done = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), offset) - ends.begin());
  if (done == ends.size()) return done;
  const std::size_t begins = done == 0 ? 0 : ends[done - 1];
  return offset > begins ? done + 1 : done;
}

std::size_t SharedText::own_bytes() const {
  if (joined_) return joined_->Cost();
  return text_ ? PieceCost(size_) : 0;
}

}  // namespace orvalink::hub
