#pragma once

#include <windows.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string_view>

namespace orvalink::service {

// Lets an event of each kind through at most once per `interval`, so that a failure a caller can
// repeat cannot flood the log.
class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatLimiter(Clock::duration interval) : interval_(interval) {}

  bool Allow(DWORD event_id, Clock::time_point now);

 private:
  const Clock::duration interval_;
  std::map<DWORD, Clock::time_point> last_;
};

// The service as an event source of the Application log. The event ids and their texts are the
// message table compiled into helper.exe (helper_messages.mc); the severity in each id gives the
// event's type. Reports of one kind come at most once a minute.
class EventLog {
 public:
  static EventLog& Service();

  // Reports `event_id` with its insertion strings (UTF-8). Failures to report are ignored: the
  // log is how the service tells, not something it can tell of.
  void Report(DWORD event_id, std::initializer_list<std::string_view> strings) noexcept;

 private:
  EventLog();

  HANDLE source_;  // lives as long as the process
  std::mutex mutex_;
  RepeatLimiter limiter_{std::chrono::minutes(1)};
};

}  // namespace orvalink::service
