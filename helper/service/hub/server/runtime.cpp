#include "server/runtime.h"

#include <windows.h>
#include <process.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace orvalink::hub {
namespace {

// A worker's life: the workers' context until it is stopped. Win32 threads rather than
// std::thread, so that each has a handle that can be waited for, whatever ends it (Wine ends a
// thread whose stack overflows, and leaves the rest of the process running).
unsigned __stdcall RunWorker(void* workers) {
  try {
    static_cast<boost::asio::io_context*>(workers)->run();
    return 0;
  } catch (...) {
    return 1;  // a handler let an exception out: this worker is lost, which its watcher sees
  }
}

}  // namespace

Runtime::Runtime(unsigned worker_count)
    : workers_(static_cast<int>(worker_count)), keep_running_(boost::asio::make_work_guard(workers_)) {
  thread_handles_.reserve(worker_count);
  for (unsigned i = 0; i < worker_count; ++i) {
    const auto thread = _beginthreadex(nullptr, 0, RunWorker, &workers_, 0, nullptr);
    if (thread == 0) {
      const int error = errno;
      StopWorkers();  // the threads made so far end before their context goes
      throw std::system_error(error, std::generic_category(), "worker thread");
    }
    thread_handles_.push_back(reinterpret_cast<void*>(thread));
  }
}

Runtime::~Runtime() { StopWorkers(); }

void Runtime::StopWorkers() {
  keep_running_.reset();
  workers_.stop();
  for (void* thread : thread_handles_) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  thread_handles_.clear();
}

unsigned LogicalProcessorCount() {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  return std::max<unsigned>(1, system.dwNumberOfProcessors);
}

}  // namespace orvalink::hub
