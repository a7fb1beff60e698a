#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "pure/blocking_lane.h"

namespace orvalink::hub {
namespace on_lane_detail {

// Hands an operation's outcome, or what it threw, to the coroutine that awaits it, on that
// coroutine's executor; the first hand counts. Until then the awaiting context counts the
// operation as outstanding work, so that it cannot run out of work and be destroyed under it.
template <typename Outcome, typename Handler>
class Delivery {
 public:
  explicit Delivery(Handler handler) : handler_(std::move(handler)), work_(boost::asio::make_work_guard(handler_)) {}

  void Deliver(std::exception_ptr failure, Outcome outcome) {
    if (delivered_.exchange(true)) return;
    boost::asio::post(work_.get_executor(),
                      [handler = std::move(handler_), failure, outcome = std::move(outcome)]() mutable {
                        std::move(handler)(failure, std::move(outcome));
                      });
    work_.reset();  // the operation's last touch of the awaiting context
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  std::atomic<bool> delivered_{false};
};

// Runs `operation(answer)` at once on the calling thread, or on `lane` for `caller`, and resumes
// the awaiting coroutine with what `answer` is given, whenever and on whichever thread that is.
template <typename Outcome, typename Operation>
boost::asio::awaitable<Outcome> Await(BlockingLane* lane, LaneCaller caller, Operation operation) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, Outcome)>(
      [lane, caller = std::move(caller), operation = std::move(operation)](auto handler) mutable {
        auto delivery = std::make_shared<Delivery<Outcome, decltype(handler)>>(std::move(handler));
        auto run = [delivery, operation = std::optional(std::move(operation))]() mutable {
          try {
            (*operation)(std::function<void(Outcome)>(
                [delivery](Outcome outcome) { delivery->Deliver(nullptr, std::move(outcome)); }));
          } catch (...) {
            delivery->Deliver(std::current_exception(), Outcome{});
          }
          operation.reset();  // what it holds goes before the thread goes on
        };
        if (lane) {
          lane->Post(caller, std::packaged_task<void()>(std::move(run)));
        } else {
          run();
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace on_lane_detail

// Runs `operation` on `lane` for `caller` and resumes on the awaiting executor with the outcome
// that `operation` hands to the answer it is given (a std::function<void(Outcome)>): on the lane's
// thread before `operation` returns, or later, from wherever the work it started ends.
template <typename Outcome, typename Operation>
boost::asio::awaitable<Outcome> OnLane(BlockingLane& lane, LaneCaller caller, Operation operation) {
  return on_lane_detail::Await<Outcome>(&lane, std::move(caller), std::move(operation));
}

// The same for an operation that never blocks: it runs at once, on the awaiting thread.
template <typename Outcome, typename Operation>
boost::asio::awaitable<Outcome> Answered(Operation operation) {
  return on_lane_detail::Await<Outcome>(nullptr, {}, std::move(operation));
}

}  // namespace orvalink::hub
