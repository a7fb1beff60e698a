#pragma once

#include <chrono>
#include <thread>

namespace orvalink::hub {

// True once `condition` holds, checked every millisecond for up to 30 s: for what other threads
// bring about in their own time.
inline bool Eventually(auto condition) {
  using namespace std::chrono_literals;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

}  // namespace orvalink::hub
