#include "pure/blocking_lane.h"

#ifdef _WIN32
#include <pthread.h>
#include <windows.h>
#endif

#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace orvalink::hub {

bool BlockingLane::StartThread() {
  try {
    std::thread thread([this] { Drain(); });
#ifdef _WIN32
    if (priority_ == LanePriority::Low) {
      SetThreadPriority(pthread_gethandle(thread.native_handle()), THREAD_PRIORITY_LOWEST);
    }
#endif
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
