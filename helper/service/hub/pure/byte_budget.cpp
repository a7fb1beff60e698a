#include "pure/byte_budget.h"

#include <algorithm>

namespace orvalink::hub {

bool ByteBudget::TryCharge(std::size_t bytes) noexcept {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  Raised(held + bytes);
  return true;
}

void ByteBudget::Release(std::size_t bytes) noexcept {
  const std::size_t held = held_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  if (most_.load(std::memory_order_relaxed) < held + give_back_step()) return;
  void (*give_back)() = give_back_.load(std::memory_order_relaxed);
  if (!give_back || giving_back_.exchange(true, std::memory_order_acquire)) return;  // or another thread is at it
  give_back();
  most_.store(held_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  giving_back_.store(false, std::memory_order_release);
}

void ByteBudget::ShedWith(std::function<void()> shed) {
  std::lock_guard lock(shed_mutex_);
  shed_ = std::move(shed);
}

void ByteBudget::ShedIfOverfull() {
  if (!overfull()) return;
  std::function<void()> shed;
  {
    std::lock_guard lock(shed_mutex_);
    shed = shed_;
  }
  if (shed) shed();
}

ByteBudget& HeldBytes() {
  // Never destroyed: connections and snapshots may release into it until the process ends.
  static auto* budget = new ByteBudget(kHeldBytesLimit);
  return *budget;
}

namespace {

// What a holder of `held` bytes has charged to the budget: whole granules, so that the budget,
// which every thread shares, changes only when a holder crosses a granule's edge and not at each
// of its small allocations.
std::size_t Granted(std::size_t held) { return (held + kBudgetGranule - 1) / kBudgetGranule * kBudgetGranule; }

// Of a holder's bytes going from `before` to `after` (or back), what the budget is charged.
std::size_t Granted(std::size_t before, std::size_t after) { return Granted(after) - Granted(before); }

}  // namespace

BudgetAccount::~BudgetAccount() {
  const std::size_t held = held_.load(std::memory_order_relaxed);
  budget_.Release(Granted(held));
}

// Charges and releases may come from different threads (a body released where its route ran):
// each changes the account in one step, so that the granules are reckoned from the very count it
// changes.
bool BudgetAccount::TryCharge(std::size_t bytes) noexcept {
  std::size_t before = held_.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t past = Granted(before, before + bytes);
    if (past > 0 && !budget_.TryCharge(past)) return false;
    if (held_.compare_exchange_weak(before, before + bytes, std::memory_order_relaxed)) return true;
    budget_.Release(past);
  }
}

void BudgetAccount::ForceCharge(std::size_t bytes) noexcept {
  std::size_t before = held_.load(std::memory_order_relaxed);
  while (!held_.compare_exchange_weak(before, before + bytes, std::memory_order_relaxed)) {
  }
  budget_.ForceCharge(Granted(before, before + bytes));
}

void BudgetAccount::Release(std::size_t bytes) noexcept {
  std::size_t before = held_.load(std::memory_order_relaxed);
  while (!held_.compare_exchange_weak(before, before - bytes, std::memory_order_relaxed)) {
  }
  budget_.Release(Granted(before - bytes, before));
}

bool AppendCharged(std::string& text, std::string_view bytes, HeldCharge& charge, std::size_t limit) {
  const std::size_t needed = text.size() + bytes.size();
  if (needed > text.capacity()) {
    const std::size_t grown = std::max(needed, std::min(2 * text.capacity(), limit));
    if (!charge.Grow(grown - text.capacity())) return false;
    text.reserve(grown);
  }
  text.append(bytes);
  return true;
}

bool BudgetAccount::ShouldWait() const noexcept { return budget_.tight() && held() > kSmallHolding; }

}  // namespace orvalink::hub
