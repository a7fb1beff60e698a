#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include "pure/blocking_lane.h"

namespace orvalink::hub {

// Runs `operation` on `lane` for `caller` and resumes on the awaiting executor with its outcome.
// Until the lane thread has let go of everything the task holds, the awaiting context counts the
// task as outstanding work, so that it cannot run out of work and be destroyed under it.
template <typename Operation, typename Outcome = std::invoke_result_t<Operation&>>
boost::asio::awaitable<Outcome> OnLane(BlockingLane& lane, LaneCaller caller, Operation operation) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, Outcome)>(
      [&lane, caller, operation = std::move(operation)](auto handler) mutable {
        auto work = boost::asio::make_work_guard(handler);
        lane.Post(caller, std::packaged_task<void()>([operation = std::optional(std::move(operation)),
                                                      handler = std::move(handler), work = std::move(work)]() mutable {
                    std::exception_ptr failure;
                    Outcome outcome{};
                    try {
                      outcome = (*operation)();
                    } catch (...) {
                      failure = std::current_exception();
                    }
                    operation.reset();
                    boost::asio::post(work.get_executor(),
                                      [handler = std::move(handler), failure, outcome = std::move(outcome)]() mutable {
                                        std::move(handler)(failure, std::move(outcome));
                                      });
                    work.reset();  // the task's last touch of the caller's context
                  }));
      },
      boost::asio::use_awaitable);
}

}  // namespace orvalink::hub
