#include "pure/processor_share.h"

namespace orvalink::hub {

ProcessorShare::Turn ProcessorShare::Take(std::uint64_t left) {
  std::unique_lock lock(mutex_);
  if (free_ > 0 && first_ == nullptr) {
    --free_;
    return Turn(this);
  }
  Waiter me;
  me.left = left;
  Waiter** place = &first_;
  while (*place != nullptr && (*place)->left <= left) place = &(*place)->next;
  me.next = *place;
  *place = &me;
  me.wake.wait(lock, [&] { return me.granted; });
  return Turn(this);
}

void ProcessorShare::Give() {
  std::lock_guard lock(mutex_);
  Waiter* next = first_;
  if (next == nullptr) {
    ++free_;
    return;
  }
  first_ = next->next;
  next->granted = true;
  // Under the lock: once it sees `granted`, the waiter may return and its condition go.
  next->wake.notify_one();
}

std::size_t ProcessorShare::waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Waiter* waiter = first_; waiter != nullptr; waiter = waiter->next) ++count;
  return count;
}

}  // namespace orvalink::hub
