#include "pure/shed_policy.h"

#include <algorithm>

namespace orvalink::hub {

std::size_t HoldingClass(std::size_t holds) {
  return holds <= kSmallHolding ? 0 : (holds - 1) / kSmallHolding;
}

bool ShedsBefore(const Weighed& a, const Weighed& b) {
  const std::size_t class_a = HoldingClass(a.weight), class_b = HoldingClass(b.weight);
  if (class_a != class_b) return class_a > class_b;
  if (a.answered != b.answered) return !a.answered;
  return a.quiet_since < b.quiet_since;
}

std::vector<ShedChoice> ChooseToShed(std::span<const Holder> holders, std::span<const SharedHolding> shared,
                                     const BudgetState& budget) {
  std::vector<ShedChoice> chosen;
  if (budget.held <= budget.overfull || budget.held <= budget.tight + budget.shedding) return chosen;
  std::size_t to_shed = budget.held - budget.tight - budget.shedding;

  // The replies among these holders that send each text, and whether they are all its owners.
  std::vector<std::size_t> sending(shared.size(), 0);
  for (const Holder& holder : holders) {
    for (std::size_t text : holder.sends) ++sending[text];
  }
  auto freed_with_them = [&](std::size_t text) { return shared[text].owners <= sending[text]; };

  std::vector<Weighed> weighed;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const Holder& holder = holders[i];
    std::size_t weight = holder.holds;
    for (std::size_t text : holder.sends) {
      if (freed_with_them(text)) weight += shared[text].bytes / sending[text];
    }
    weighed.push_back({weight, holder.answered, holder.quiet_since});
    if (weight > 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ShedsBefore(weighed[a], weighed[b]); });

  std::vector<std::size_t> left = sending;  // replies of each text not chosen yet
  for (std::size_t i : order) {
    if (to_shed == 0) break;
    std::size_t frees = holders[i].holds;
    for (std::size_t text : holders[i].sends) {
      if (--left[text] == 0 && freed_with_them(text)) frees += shared[text].bytes;
    }
    chosen.push_back({i, frees});
    to_shed -= std::min(to_shed, frees);
  }
  return chosen;
}

}  // namespace orvalink::hub
