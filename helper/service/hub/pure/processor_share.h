#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orvalink::hub {

// Turns at a few slots for work that needs nothing but a processor (hashing a file). However
// many files are hashed at once, they take at most `slots` processors between them, so that the
// threads that serve connections always find one; thread priorities alone do not ensure it
// everywhere (Wine runs every thread at the same niceness). The next turn goes to the work with
// the least left to do, so that hashing a small program never waits behind a huge file.
class ProcessorShare {
 public:
  explicit ProcessorShare(std::size_t slots) : free_(slots < 1 ? 1 : slots) {}
  ProcessorShare(const ProcessorShare&) = delete;
  ProcessorShare& operator=(const ProcessorShare&) = delete;

  // One turn at a slot; ends when it goes. Keep a turn short (a few hundred microseconds of
  // work) and never wait inside one: whoever waits for a slot waits for it.
  class Turn {
   public:
    explicit Turn(ProcessorShare* share) : share_(share) {}
    Turn(Turn&& other) noexcept : share_(other.share_) { other.share_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (share_) share_->Give();
    }

   private:
    ProcessorShare* share_;
  };

  // Waits for a slot and for every waiting work with less `left` (in any unit, the same for
  // all) to have had its turn; among equals, the first to ask goes first.
  [[nodiscard]] Turn Take(std::uint64_t left);

  // Work waiting for a turn now.
  std::size_t waiting() const;

 private:
  // A waiting work, on its own stack: the waiting list allocates nothing.
  struct Waiter {
    std::uint64_t left = 0;
    std::condition_variable wake;
    bool granted = false;
    Waiter* next = nullptr;
  };

  void Give();

  mutable std::mutex mutex_;
  std::size_t free_;
  Waiter* first_ = nullptr;  // ordered by `left`, then by arrival
};

}  // namespace orvalink::hub
