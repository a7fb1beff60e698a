#include "pure/blocking_lane.h"

#include <pthread.h>

#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace orvalink::hub {

namespace {
thread_local LaneCaller current_caller = 0;
}  // namespace

LaneCaller BlockingLane::CurrentCaller() noexcept { return current_caller; }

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

void BlockingLane::Post(LaneCaller caller, std::packaged_task<void()> task) {
  {
    std::lock_guard lock(mutex_);
    auto [place, added] = callers_.try_emplace(caller);
    Caller& queued = place->second;
    try {
      if (queued.waiting.empty()) {
        queued.turn = next_turn_++;
        turns_.insert(TurnOf(caller, queued));
      }
      queued.waiting.push_back(std::move(task));
    } catch (...) {
      if (queued.waiting.empty()) turns_.erase(TurnOf(caller, queued));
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
      Caller& queued = callers_.at(caller);
      if (queued.waiting.size() == 1) turns_.erase(TurnOf(caller, queued));
      queued.waiting.pop_back();
      --waiting_;
      if (queued.waiting.empty() && queued.running == 0) callers_.erase(caller);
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
    const LaneCaller id = std::get<2>(turn.value());
    Caller& caller = callers_.at(id);  // stays while it has a task running
    std::packaged_task<void()> task = std::move(caller.waiting.front());
    caller.waiting.pop_front();
    --waiting_;
    ++caller.running;
    // Behind every caller that has waited since, among those with as many running.
    if (!caller.waiting.empty()) {
      caller.turn = next_turn_++;
      turn.value() = TurnOf(id, caller);
      turns_.insert(std::move(turn));
    }
    lock.unlock();
    current_caller = id;
    task();
    current_caller = 0;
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

bool BlockingLane::WouldWait() const {
  std::lock_guard lock(mutex_);
  return waiting_ >= lingering_ && running_ >= cap_;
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
