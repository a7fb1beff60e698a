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

void BlockingLane::Post(const LaneCaller& caller, std::packaged_task<void()> task) {
  const Key id = caller.get();
  {
    std::lock_guard lock(mutex_);
    auto [place, added] = callers_.try_emplace(id);
    Caller& queued = place->second;
    if (added && caller) {
      queued.standing = caller;
      queued.last_served = caller->last_served;
    }
    try {
      if (queued.waiting.empty()) {
        queued.came = next_came_++;
        turns_.insert(TurnOf(id, queued));
      }
      queued.waiting.push_back(std::move(task));
    } catch (...) {
      if (queued.waiting.empty()) turns_.erase(TurnOf(id, queued));
      if (added) callers_.erase(place);
      throw;
    }
    ++waiting_;
    // Each lingering thread takes one waiting task; only tasks beyond them need a new thread.
    if (waiting_ <= lingering_) {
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
      Caller& queued = callers_.at(id);
      if (queued.waiting.size() == 1) turns_.erase(TurnOf(id, queued));
      queued.waiting.pop_back();
      --waiting_;
      if (queued.waiting.empty() && queued.running == 0) callers_.erase(id);
      throw std::bad_alloc();
    }
  }
}

void BlockingLane::Drain() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (turns_.empty()) {
      ++lingering_;
      const bool more = more_.wait_for(lock, kLinger, [this] { return ending_ || !turns_.empty(); });
      --lingering_;
      if (!more || turns_.empty()) {
        if (--running_ == 0) ended_.notify_all();
        return;
      }
    }
    // Turns move by their nodes, which allocates nothing: nothing here can fail and lose a turn.
    auto turn = turns_.extract(turns_.begin());
    const Key id = std::get<3>(turn.value());
    Caller& caller = callers_.at(id);  // stays while it has a task running
    std::packaged_task<void()> task = std::move(caller.waiting.front());
    caller.waiting.pop_front();
    --waiting_;
    ++caller.running;
    caller.last_served = ++served_;
    if (caller.standing) caller.standing->last_served = served_;
    // Behind every caller served before it now, among those with as many running.
    if (!caller.waiting.empty()) {
      turn.value() = TurnOf(id, caller);
      turns_.insert(std::move(turn));
    }
    lock.unlock();
    task();
    task = {};  // what the task holds goes before the thread waits for the next
    lock.lock();
    if (caller.waiting.empty()) {
      if (--caller.running == 0) callers_.erase(id);
    } else {
      auto waiting = turns_.extract(TurnOf(id, caller));
      --caller.running;
      waiting.value() = TurnOf(id, caller);
      turns_.insert(std::move(waiting));
    }
  }
}

std::size_t BlockingLane::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t BlockingLane::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace orvalink::hub
