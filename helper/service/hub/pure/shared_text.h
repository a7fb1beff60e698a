#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pure/byte_budget.h"

namespace orvalink::hub {

// An immutable text that many holders share without a copy each: a reply's body, and the log's
// snapshot that every GET /logs reply sends until the log changes. Copies share the one text.
//   A text is one piece, or other texts' pieces one after another: a log snapshot is its entries,
// each shared with the log and with every other snapshot that holds it, so snapshots made as the
// log changes copy nothing, and a reply shares what it sends with the log.
class SharedText {
  struct Joined;

 public:
  SharedText() = default;
  SharedText(std::string text);
  SharedText(const char* text) : SharedText(std::string(text)) {}

  // A text charged to `budget` until its last holder lets it go (a log entry, which the log and
  // the snapshots that hold it share): its bytes and the block that keeps them, which for a short
  // line of a core is most of it. Its bytes go back to the string's own memory with it.
  static SharedText Charged(std::pmr::string text, ByteBudget& budget);

  // `parts` (each one piece) one after another, without the last `cut` bytes, as one text that
  // copies none of them. What it costs beside them (its list of parts) is charged to `budget`
  // while it lives.
  static SharedText Concat(std::vector<SharedText> parts, std::size_t cut, ByteBudget& budget);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The whole text in one string: a copy.
  std::string str() const;
  explicit operator std::string() const { return str(); }
  // Views of the text from `offset` on, in order, as many pieces as fit in `out`: how many there
  // are (none at the end).
  std::size_t Pieces(std::size_t offset, std::span<std::string_view> out) const;
  // Copies up to `out.size()` bytes from `offset` on: how many.
  std::size_t CopyOut(std::size_t offset, std::span<char> out) const;

  // The text, without owning it: whoever sheds looks at what a reply sends this way.
  class Weak {
   public:
    // The text, or the empty one once it has gone.
    SharedText lock() const;

   private:
    friend class SharedText;
    std::weak_ptr<const std::string_view> text_;
    std::weak_ptr<const Joined> joined_;
    std::size_t size_ = 0;
  };
  Weak weak() const;
  // Which text this is, to tell texts apart without owning them (none when empty), and how many own
  // it now.
  const void* identity() const { return text_ ? static_cast<const void*>(text_.get()) : joined_.get(); }
  long use_count() const { return text_ ? text_.use_count() : joined_.use_count(); }
  // The texts it is joined from (none for a piece): each owned by this text and by whoever else
  // holds it.
  std::span<const SharedText> parts() const;
  // How many of its parts begin before `offset`: those that a reader that has taken `offset` bytes
  // has taken or is taking.
  std::size_t PartsBegun(std::size_t offset) const;
  // What the text holds of its own: a piece's bytes and the block that keeps them, a joined
  // text's list of parts.
  std::size_t own_bytes() const;
  // True when both hold the very same text, not only equal ones.
  bool SharesWith(const SharedText& other) const { return text_ == other.text_ && joined_ == other.joined_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

 private:
  std::shared_ptr<const std::string_view> text_;  // a piece, in memory its owner keeps
  std::shared_ptr<const Joined> joined_;          // or parts joined
  std::size_t size_ = 0;
};

}  // namespace orvalink::hub
