#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orvalink::hub {

// What the helper may hold on its callers' behalf, for the whole process: request heads and
// bodies being read, replies not yet sent (nghttp2's frames and tables too), the log's entries.
// Four routes whose largest request is a 1 MiB start body need a few MiB at a time; 64 MiB is
// room for dozens of such requests at once, and small beside any machine the service runs on.
inline constexpr std::size_t kHeldBytesLimit = 64 * 1048576;

// The process-wide count of held bytes, with its marks:
//   tight     (half the limit)           the biggest holders read no more until it is back under;
//   overfull  (three quarters)           the biggest holders are shed (their connections closed)
//                                        until it is back under tight;
//   limit                                a charge that would pass it is refused.
// Every byte is charged before it is held (TryCharge) and released when it goes; a charge is an
// atomic addition, never a system call.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Charges `bytes`; false, charging nothing, when the total would pass the limit.
  bool TryCharge(std::size_t bytes) noexcept;
  // Charges `bytes` whatever the total: for what is held already and bounded elsewhere (a log
  // entry), so that it counts toward the marks.
  void ForceCharge(std::size_t bytes) noexcept { Raised(held_.fetch_add(bytes, std::memory_order_relaxed) + bytes); }
  void Release(std::size_t bytes) noexcept;

  std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_; }
  std::size_t tight_mark() const noexcept { return limit_ / 2; }
  std::size_t overfull_mark() const noexcept { return limit_ / 4 * 3; }
  bool tight() const noexcept { return held() > tight_mark(); }
  bool overfull() const noexcept { return held() > overfull_mark(); }

  // Who sheds holders when the budget is overfull (the connection table). Connections ask it as
  // they read and reply; what is charged outside any connection asks through ShedIfOverfull: the
  // log's entries, which unread replies keep as the log changes, would otherwise pass the limit
  // between two requests and have fresh ones refused.
  void ShedWith(std::function<void()> shed);
  void ShedIfOverfull();

  // Who gives freed memory back to the system (the service: the heap's free pages). Called, on
  // the thread that releases, each time the total has fallen a quarter of the limit below the
  // most it reached since the last call: callers that made the process take that much have let
  // it go.
  void GiveBackWith(void (*give_back)()) noexcept { give_back_.store(give_back, std::memory_order_relaxed); }
  std::size_t give_back_step() const noexcept { return limit_ / 4; }

 private:
  // Keeps the most held since memory was last given back. Racing charges may each miss the
  // other's figure: it need not be exact.
  void Raised(std::size_t now) noexcept {
    if (now > most_.load(std::memory_order_relaxed)) most_.store(now, std::memory_order_relaxed);
  }

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::mutex shed_mutex_;
  std::function<void()> shed_;
  std::atomic<std::size_t> most_{0};
  std::atomic<bool> giving_back_{false};
  std::atomic<void (*)()> give_back_{nullptr};
};

// The budget of this process.
ByteBudget& HeldBytes();

// What one holder (a connection) holds, charged to the budget as it is charged here, in whole
// kBudgetGranule.
class BudgetAccount {
 public:
  explicit BudgetAccount(ByteBudget& budget) : budget_(budget) {}
  BudgetAccount(const BudgetAccount&) = delete;
  BudgetAccount& operator=(const BudgetAccount&) = delete;
  ~BudgetAccount();

  // Charges `bytes` to this holder and the budget; false, charging nothing, when the budget
  // refuses.
  bool TryCharge(std::size_t bytes) noexcept;
  // Charges `bytes` whatever the budget holds: for what must not fail where it is allocated (a
  // read buffer growing inside a library's operation), and stays bounded by the marks.
  void ForceCharge(std::size_t bytes) noexcept;
  void Release(std::size_t bytes) noexcept;

  std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  // True when the budget is tight and this holder is one of those that should read no more: one
  // holding more than kSmallHolding of its own. A shared text that its reply sends (a log
  // snapshot) does not count: making its reader wait would give none of it back.
  bool ShouldWait() const noexcept;
  ByteBudget& budget() const noexcept { return budget_; }

 private:
  ByteBudget& budget_;
  std::atomic<std::size_t> held_{0};
};

// What a holder charges to the budget is rounded up to this, so that its small allocations touch
// only its own count. Small beside a connection's base: a connection that holds its base and a
// ping must not be charged twice that, or thousands of callers that each ask once at the same
// moment would pass the overfull mark between them.
inline constexpr std::size_t kBudgetGranule = 256;

// Past the tight mark, holders of more than this read no more: a fresh request (a ping, a stop,
// a start's body of a few hundred bytes) still fits under it and is served.
inline constexpr std::size_t kSmallHolding = 65536;

// Bytes charged to an account for as long as this lives (a request's body, a stream's head).
class HeldCharge {
 public:
  HeldCharge() = default;
  explicit HeldCharge(BudgetAccount* account) : account_(account) {}
  HeldCharge(HeldCharge&& other) noexcept
      : account_(std::exchange(other.account_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  HeldCharge& operator=(HeldCharge&& other) noexcept {
    if (this != &other) {
      Reset();
      account_ = std::exchange(other.account_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~HeldCharge() { Reset(); }

  // Charges `more` bytes; false, charging nothing, when the budget refuses. Without an account,
  // nothing is charged and every charge succeeds.
  bool Grow(std::size_t more) noexcept {
    if (!account_ || more == 0) return true;
    if (!account_->TryCharge(more)) return false;
    bytes_ += more;
    return true;
  }
  // Gives back `fewer` of the bytes charged (at most all of them).
  void Shrink(std::size_t fewer) noexcept {
    fewer = std::min(fewer, bytes_);
    if (account_ && fewer > 0) account_->Release(fewer);
    bytes_ -= fewer;
  }
  void Reset() noexcept { Shrink(bytes_); }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  BudgetAccount* account_ = nullptr;
  std::size_t bytes_ = 0;
};

// Appends `bytes` to `text`, first charging `charge` for what its capacity grows by: a body grows
// by doubling (up to `limit`, the most it may hold), so what it holds is its capacity, not its
// size. False, appending nothing, when the budget refuses.
bool AppendCharged(std::string& text, std::string_view bytes, HeldCharge& charge, std::size_t limit);

}  // namespace orvalink::hub
