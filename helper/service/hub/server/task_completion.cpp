/*
 * Decides what an exception that ends a task costs: out of memory and Boost system errors cost
 * that task alone, anything else ends the process. The completion handler applies this, then runs
 * the release callback if one is set.
 */
#include "server/task_completion.h"

#include <boost/system/system_error.hpp>

#include <new>
#include <string>

#include "os/process_end.h"

namespace orvalink::hub {

bool EndsOnlyItsTask(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const boost::system::system_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Building the string may itself throw when memory is short, which EndProcessForBrokenInvariant
// catches.
std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
  }
  return "unknown exception";
}

void EndProcessForBrokenInvariant(std::exception_ptr failure) noexcept {
  std::string what;
  try {
    what = "control server: broken invariant: " + FailureText(failure);
  } catch (...) {
    what = "control server: broken invariant";
  }
  EndProcessForFailure(what);
}

void TaskCompletion::operator()(std::exception_ptr failure) const noexcept {
  // A null pointer means the task ended normally, and rethrowing null is undefined, so this check
  // comes first.
  if (!failure) return;
  if (!EndsOnlyItsTask(failure)) EndProcessForBrokenInvariant(failure);
  if (release_) {
    try {
      release_();
    } catch (...) {
      // Out of memory even to release: what the task served stays until its peer gives up.
    }
  }
}

}  // namespace orvalink::hub
