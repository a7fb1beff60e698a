#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace orvalink::hub {

// The one completion handler of every task the control server spawns: the accept loop, each
// connection, an HTTP/2 connection's writer and each of its streams. As in Boost.Beast's
// coroutine examples, each co_spawn names it, and it alone decides what a failure ends:
//
//   - a task that returns ends nothing else;
//   - a task that ran out of memory (std::bad_alloc) or whose I/O failed with an exception
//     (boost::system::system_error) ends only what it served: its frame, and with it its socket,
//     is gone, and `release`, when given, lets the owner end the rest (an HTTP/2 stream is reset).
//     The process and every other connection go on;
//   - anything else is a broken invariant: told as the process tells of its failures (by default
//     one line on standard error), and the process ends.
class TaskCompletion {
 public:
  TaskCompletion() = default;
  explicit TaskCompletion(std::function<void()> release) : release_(std::move(release)) {}

  void operator()(std::exception_ptr failure) const noexcept;

  // For tasks that return a value: the value has been used by the task itself.
  template <class Result>
  void operator()(std::exception_ptr failure, Result&&) const noexcept {
    (*this)(failure);
  }

 private:
  std::function<void()> release_;
};

// True for the failures that end only the task that met them (see above).
bool EndsOnlyItsTask(std::exception_ptr failure) noexcept;

// What `failure` was, in words for an administrator: "out of memory", the exception's own text,
// or "unknown exception".
std::string FailureText(std::exception_ptr failure);

// Tells of the failure (EndProcessForFailure) and ends the process.
[[noreturn]] void EndProcessForBrokenInvariant(std::exception_ptr failure) noexcept;

}  // namespace orvalink::hub
