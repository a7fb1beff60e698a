#include "pure/blocking_lane.h"

#include <pthread.h>

#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace orvalink::hub {

bool BlockingLane::StartThread() {
  try {
    std::thread thread([this] { Drain(); });
    if (priority_ == LanePriority::Low) {
      // Two below normal, as Windows counts a thread's priority within its process's class
      // (THREAD_PRIORITY_LOWEST), which is what the threads library passes on. Where threads
      // have no such priority (a native build), the call fails and nothing changes.
      sched_param below{};
      below.sched_priority = -2;
      pthread_setschedparam(thread.native_handle(), SCHED_OTHER, &below);
    }
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void BlockingLane::Post(std::packaged_task<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (running_ >= cap_) return;
    ++running_;
  }
  if (!StartThread()) {
    std::lock_guard lock(mutex_);
    --running_;
    // A thread of the lane that is still running will take the task; with none, nobody would.
    if (running_ == 0) {
      queue_.pop_back();
      throw std::bad_alloc();
    }
  }
}

void BlockingLane::Drain() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        --running_;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

std::size_t BlockingLane::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t BlockingLane::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace orvalink::hub
