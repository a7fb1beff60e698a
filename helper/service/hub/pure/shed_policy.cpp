#include "pure/shed_policy.h"

#include <algorithm>

namespace orvalink::hub {

std::size_t HoldingClass(std::size_t holds) { return holds <= kSmallHolding ? 0 : (holds - 1) / kSmallHolding; }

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

  std::vector<std::size_t> holding_class(holders.size());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    std::size_t weight = holders[i].holds;
    for (std::size_t text : holders[i].sends) {
      if (freed_with_them(text)) weight += shared[text].bytes / sending[text];
    }
    holding_class[i] = HoldingClass(weight);
    if (weight > 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (holding_class[a] != holding_class[b]) return holding_class[a] > holding_class[b];
    if (holders[a].answered != holders[b].answered) return !holders[a].answered;
    return holders[a].quiet_since < holders[b].quiet_since;
  });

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
