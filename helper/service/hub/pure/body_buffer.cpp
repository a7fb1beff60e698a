#include "pure/body_buffer.h"

#include <new>
#include <utility>

namespace orvalink::hub {

std::size_t BodyBuffer::Arrive(std::string_view bytes, HeldCharge& charge) {
  if (use_ == Use::Discarded) return bytes.size();
  if (use_ == Use::Read && bytes.size() > limit_ - body_.size()) {
    too_large_ = true;
    Discard();
    return bytes.size();
  }
  if (!AppendCharged(body_, bytes, charge, limit_)) throw std::bad_alloc();
  return use_ == Use::Read ? bytes.size() : 0;
}

std::size_t BodyBuffer::BeginRead() noexcept {
  if (use_ != Use::Held) return 0;
  use_ = Use::Read;
  return body_.size();
}

std::size_t BodyBuffer::StopHolding() noexcept { return use_ == Use::Held ? Discard() : 0; }

std::size_t BodyBuffer::Refuse() noexcept {
  too_large_ = true;
  return StopHolding();
}

std::string BodyBuffer::Take() noexcept { return std::exchange(body_, {}); }

std::size_t BodyBuffer::Drop() noexcept {
  const std::size_t held = use_ == Use::Held ? body_.size() : 0;
  std::string().swap(body_);
  return held;
}

std::size_t BodyBuffer::Discard() noexcept {
  use_ = Use::Discarded;
  const std::size_t held = body_.size();
  std::string().swap(body_);
  return held;
}

}  // namespace orvalink::hub
