#include "pure/shed_policy.h"

#include <algorithm>
#include <optional>

namespace orvalink::hub {

std::size_t HoldingClass(std::size_t holds) { return holds <= kSmallHolding ? 0 : (holds - 1) / kSmallHolding; }

std::vector<std::size_t> ChooseToShed(std::span<const Holder> holders, std::span<const SharedHolding> shared,
                                      const BudgetState& budget) {
  // Each text's owners among those listed here: the replies that send it, and the texts that it
  // is a part of. A text goes back with them when they are all its owners and nobody keeps a
  // text that holds it.
  std::vector<std::size_t> listed(shared.size(), 0);
  for (const Holder& holder : holders) {
    for (const Sending& sending : holder.sends) ++listed[sending.text];
  }
  for (const SharedHolding& text : shared) {
    for (std::size_t part : text.parts) ++listed[part];
  }
  std::vector<bool> freed(shared.size());
  for (std::size_t text = 0; text < shared.size(); ++text) freed[text] = shared[text].owners <= listed[text];
  for (std::size_t text = 0; text < shared.size(); ++text) {
    if (freed[text]) continue;
    for (std::size_t part : shared[text].parts) freed[part] = false;
  }
  // What a text gives back with its owners, each of whom weighs an equal part of it.
  std::vector<std::optional<std::size_t>> worth(shared.size());
  auto worth_of = [&](auto& self, std::size_t text) -> std::size_t {
    if (worth[text]) return *worth[text];
    std::size_t bytes = 0;
    if (freed[text]) {
      bytes = shared[text].bytes;
      for (std::size_t part : shared[text].parts) bytes += self(self, part) / listed[part];
    }
    worth[text] = bytes;
    return bytes;
  };
  // What a reply weighs of its text: its part of the text's own bytes and of the parts that its
  // client has yet to take.
  std::vector<std::vector<std::size_t>> yet_to_take(shared.size());  // from each part on
  auto weight_of = [&](const Sending& sending) -> std::size_t {
    const std::size_t text = sending.text;
    if (!freed[text]) return 0;
    std::vector<std::size_t>& from = yet_to_take[text];
    const auto& parts = shared[text].parts;
    if (from.empty()) {
      from.assign(parts.size() + 1, 0);
      for (std::size_t i = parts.size(); i-- > 0;)
        from[i] = from[i + 1] + worth_of(worth_of, parts[i]) / listed[parts[i]];
    }
    return (shared[text].bytes + from[std::min(sending.taken, parts.size())]) / listed[text];
  };

  // What ending a holder gives back, once those taken before it have gone: its own bytes, and each
  // shared text of which it is the last owner taken, with what that text was the last to hold.
  std::vector<std::size_t> left = listed;
  auto let_go = [&](auto& self, std::size_t text) -> std::size_t {
    if (--left[text] > 0 || !freed[text]) return 0;
    std::size_t frees = shared[text].bytes;
    for (std::size_t part : shared[text].parts) frees += self(self, part);
    return frees;
  };
  auto take = [&](const Holder& holder) {
    std::size_t frees = holder.holds;
    for (const Sending& sending : holder.sends) frees += let_go(let_go, sending.text);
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
    for (const Sending& sending : holders[i].sends) weight += weight_of(sending);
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
