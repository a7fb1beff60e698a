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

BlockingLane::~BlockingLane() {
  std::unique_lock lock(mutex_);
  ending_ = true;
  more_.notify_all();
  ended_.wait(lock, [this] { return running_ == 0; });
}

void BlockingLane::Post(std::packaged_task<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // Each lingering thread takes one waiting task; only tasks beyond them need a new thread.
    if (queue_.size() <= lingering_) {
      more_.notify_one();
      return;
    }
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
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++lingering_;
      const bool more = more_.wait_for(lock, kLinger, [this] { return ending_ || !queue_.empty(); });
      --lingering_;
      if (!more || queue_.empty()) {
        if (--running_ == 0) ended_.notify_all();
        return;
      }
    }
    std::packaged_task<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = {};  // what the task holds goes before the thread waits for the next
    lock.lock();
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
