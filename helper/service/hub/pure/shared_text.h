#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "pure/byte_budget.h"

namespace orvalink::hub {

// An immutable text that many holders share without a copy each: a reply's body, and the log's
// snapshot that every GET /logs reply sends until the log changes. Copies share the one text.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  // A text whose size the caller has charged to `budget`: released when its last holder lets it
  // go (a log snapshot, which replies keep while they send it).
  static SharedText Charged(std::string text, ByteBudget& budget) {
    SharedText shared;
    auto owner = std::make_shared<const CountedText>(std::move(text), budget);
    shared.text_ = std::shared_ptr<const std::string>(owner, &owner->text);
    return shared;
  }

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  // Who owns the text, without owning it: how many do, and whether it has gone.
  std::weak_ptr<const void> owners() const { return text_; }
  // True when both hold the very same text, not only equal ones.
  bool SharesWith(const SharedText& other) const { return text_ == other.text_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view(); }

 private:
  struct CountedText {
    CountedText(std::string counted, ByteBudget& in) : text(std::move(counted)), budget(in) {}
    ~CountedText() { budget.Release(text.size()); }
    CountedText(const CountedText&) = delete;
    CountedText& operator=(const CountedText&) = delete;
    std::string text;
    ByteBudget& budget;
  };

  std::shared_ptr<const std::string> text_;
};

}  // namespace orvalink::hub
