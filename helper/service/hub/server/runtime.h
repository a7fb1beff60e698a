#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <vector>

#include "pure/route_table.h"

namespace orvalink::hub {

// The helper's runtime: worker threads that serve connections, a context of its own for the accept
// loop, driven by the thread that runs the control server, and the lanes that starts and stops
// run on. It is made once and lives until the process ends.
class Runtime {
 public:
  // Throws std::system_error when a worker thread cannot be made.
  explicit Runtime(unsigned worker_count);
  // Stops the workers and waits for them; tasks still pending are dropped with their connections.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& accept_context() { return accept_context_; }
  boost::asio::any_io_executor workers() { return workers_.get_executor(); }
  Lanes& lanes() { return lanes_; }

  // The worker threads' handles (Win32 HANDLEs), for whoever watches them: a worker that ends
  // before the runtime does has been lost, and the connections it would have served with it.
  const std::vector<void*>& worker_threads() const { return thread_handles_; }

 private:
  void StopWorkers();

  boost::asio::io_context accept_context_{1};
  boost::asio::io_context workers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  std::vector<void*> thread_handles_;  // owned: closed by the destructor
  // Goes first, waiting for the tasks on it, which post their outcomes to the workers' context.
  Lanes lanes_;
};

// The number of logical processors the system reports, at least 1.
unsigned LogicalProcessorCount();

}  // namespace orvalink::hub
