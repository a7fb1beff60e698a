#include "pure/shed_policy.h"

#include <algorithm>

namespace orvalink::hub {

std::size_t HoldingClass(std::size_t holds) { return holds <= kSmallHolding ? 0 : (holds - 1) / kSmallHolding; }

std::vector<std::size_t> ChooseToShed(std::span<const Holder> holders, std::span<const SharedHolding> shared,
                                      const BudgetState& budget) {
  // The replies among these holders that send each text, and whether they are all its owners.
  std::vector<std::size_t> sending(shared.size(), 0);
  for (const Holder& holder : holders) {
    for (std::size_t text : holder.sends) ++sending[text];
  }
  auto freed_with_them = [&](std::size_t text) { return shared[text].owners <= sending[text]; };

  // What ending a holder gives back, once those taken before it have gone: its own bytes, and each
  // shared text of which it is the last owner taken.
  std::vector<std::size_t> left = sending;
  auto take = [&](const Holder& holder) {
    std::size_t frees = holder.holds;
    for (std::size_t text : holder.sends) {
      if (--left[text] == 0 && freed_with_them(text)) frees += shared[text].bytes;
    }
    return frees;
  };
  std::size_t coming_back = 0;
  for (const Holder& holder : holders) {
    if (holder.shed) coming_back += take(holder);
  }
  std::vector<std::size_t> chosen;
  if (budget.held <= budget.overfull || budget.held <= budget.tight + coming_back) return chosen;
  std::size_t to_shed = budget.held - budget.tight - coming_back;

  std::vector<std::size_t> holding_class(holders.size());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (holders[i].shed) continue;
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
    // The never answered have had longest to ask when they came first; the answered that came
    // last are the ones a flood brought.
    return holders[a].answered ? holders[a].admitted > holders[b].admitted : holders[a].admitted < holders[b].admitted;
  });
  for (std::size_t i : order) {
    if (to_shed == 0) break;
    chosen.push_back(i);
    to_shed -= std::min(to_shed, take(holders[i]));
  }
  return chosen;
}

}  // namespace orvalink::hub
