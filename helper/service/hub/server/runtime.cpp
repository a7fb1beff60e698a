#include "server/runtime.h"

#include <windows.h>

#include <algorithm>

namespace orvalink::hub {

Runtime::Runtime(unsigned worker_count)
    : workers_(static_cast<int>(worker_count)), keep_running_(boost::asio::make_work_guard(workers_)) {
  for (unsigned i = 0; i < worker_count; ++i) threads_.emplace_back([this] { workers_.run(); });
}

Runtime::~Runtime() {
  keep_running_.reset();
  workers_.stop();
  for (std::thread& thread : threads_) thread.join();
}

unsigned LogicalProcessorCount() {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  return std::max<unsigned>(1, system.dwNumberOfProcessors);
}

}  // namespace orvalink::hub
