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

void EndProcessForBrokenInvariant(std::exception_ptr failure) noexcept {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& exception) {
    what = exception.what();
  } catch (...) {
  }
  EndProcessForFailure("control server: broken invariant: " + what);
}

void TaskCompletion::operator()(std::exception_ptr failure) const noexcept {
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
