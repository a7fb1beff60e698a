#include "pure/blocking_lane.h"

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#endif

#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace orvalink::hub {

#ifdef _WIN32
namespace {

unsigned __stdcall RunLaneThread(void* lane) {
  static_cast<BlockingLane*>(lane)->Drain();
  return 0;
}

}  // namespace

// The CRT's own threads, as the workers are, not the C++ library's: a thread's priority is set
// before it runs, and nothing of the thread lives in a block that its creator frees.
bool BlockingLane::StartThread() {
  auto* thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RunLaneThread, this, CREATE_SUSPENDED, nullptr));
  if (!thread) return false;
  if (priority_ == LanePriority::Low) SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
  ResumeThread(thread);
  CloseHandle(thread);
  return true;
}
#else
bool BlockingLane::StartThread() {
  try {
    std::thread([this] { Drain(); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}
#endif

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
