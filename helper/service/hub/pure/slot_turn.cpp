#include "pure/slot_turn.h"

namespace orvalink::hub {

std::vector<SlotAnswer> TakeTurn(std::span<const SlotAsk> asks, const std::function<void()>& stop,
                                 const std::function<SlotAnswer(std::size_t)>& launch) {
  // Until a launch says otherwise, a start was served and then replaced.
  std::vector<SlotAnswer> answers(asks.size(), CoreStarted{});
  bool counts = false;
  std::size_t after_last_stop = 0;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    if (asks[i] == SlotAsk::Gone) answers[i] = CoreWantedByNobody{};
    if (asks[i] == SlotAsk::Stop) answers[i] = CoreStopped{}, after_last_stop = i + 1;
    counts = counts || asks[i] != SlotAsk::Gone;
  }
  if (!counts) return answers;
  stop();
  for (std::size_t i = asks.size(); i-- > after_last_stop;) {
    if (asks[i] != SlotAsk::Start) continue;
    answers[i] = launch(i);
    if (std::holds_alternative<CoreNotTheVerifiedFile>(answers[i])) continue;
    // The older starts since the last stop were served by this launch.
    for (std::size_t older = after_last_stop; older < i; ++older) {
      if (asks[older] == SlotAsk::Start) answers[older] = answers[i];
    }
    break;
  }
  return answers;
}

}  // namespace orvalink::hub
