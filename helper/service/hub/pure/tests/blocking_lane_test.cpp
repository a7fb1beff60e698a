#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pure/blocking_lane.h"
#include "pure/tests/eventually.h"

namespace orvalink::hub {
namespace {

using namespace std::chrono_literals;

TEST(BlockingLane, RunsTasksSideBySideUpToItsCapThenInOrder) {
  BlockingLane lane(3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, most{0};
  std::vector<int> finished;
  std::mutex finished_mutex;
  for (int i = 0; i < 6; ++i) {
    lane.Post({}, std::packaged_task<void()>([&, i] {
                int now = ++running;
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                released.wait();
                --running;
                std::lock_guard lock(finished_mutex);
                finished.push_back(i);
              }));
  }
  ASSERT_TRUE(Eventually([&] { return running == 3; })) << "tasks did not run side by side";
  EXPECT_EQ(lane.running(), 3u);
  EXPECT_EQ(lane.waiting(), 3u);
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return lane.running() == 0; })) << "an idle lane kept its threads";
  EXPECT_EQ(most, 3) << "more threads than the cap ran at once";
  EXPECT_EQ(finished.size(), 6u);
}

TEST(BlockingLane, ABurstOfTasksReusesTheThreadsItMadeThenLetsThemGo) {
  BlockingLane lane(3);
  std::set<std::thread::id> threads;
  std::mutex threads_mutex;
  auto run = [&](std::function<void()> body) {
    std::packaged_task<void()> task([&, body] {
      body();
      std::lock_guard lock(threads_mutex);
      threads.insert(std::this_thread::get_id());
    });
    std::future<void> done = task.get_future();
    lane.Post({}, std::move(task));
    return done;
  };
  // One after another: a task may come before the last one's thread is free again, but the
  // threads are made once, never one for each task.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(run([] {}).wait_for(30s), std::future_status::ready);
  EXPECT_LE(threads.size(), 3u) << "a thread was made for each task";
  // Three side by side, twice: the same three threads.
  for (int round = 0; round < 2; ++round) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 3; ++i) done.push_back(run([&, released] { ++started, released.wait(); }));
    ASSERT_TRUE(Eventually([&] { return started == 3; })) << "tasks did not run side by side";
    release.set_value();
    for (auto& one : done) one.wait();
  }
  EXPECT_EQ(threads.size(), 3u);
  ASSERT_TRUE(Eventually([&] { return lane.running() == 0; })) << "an idle lane kept its threads";
}

// Callers named by one letter each, whose standings live as long as the test.
class Callers {
 public:
  const LaneCaller& operator[](char name) {
    LaneCaller& caller = callers_[name];
    if (!caller) caller = std::make_shared<LaneStanding>();
    return caller;
  }

 private:
  std::map<char, LaneCaller> callers_;
};

// Tasks that note their caller (one letter each) as they run.
class RunOrder {
 public:
  explicit RunOrder(Callers& callers) : callers_(callers) {}
  void Post(BlockingLane& lane, char caller) {
    std::packaged_task<void()> task([this, caller] {
      std::lock_guard lock(mutex_);
      ran_ += caller;
    });
    done_.push_back(task.get_future());
    lane.Post(callers_[caller], std::move(task));
  }
  // The callers in the order their tasks ran, once all have.
  std::string Wait() {
    for (auto& one : done_) one.wait();
    return ran_;
  }

 private:
  Callers& callers_;
  std::mutex mutex_;
  std::string ran_;
  std::vector<std::future<void>> done_;
};

// The callers (one letter each) in the order their tasks ran, on a lane of one thread that first
// served `before` one after another, then was busy while `posts` came, one task for each letter.
std::string TurnsOnOneThread(std::string_view posts, std::string_view before = "") {
  BlockingLane lane(1);
  Callers callers;
  for (char caller : before) {
    RunOrder earlier(callers);
    earlier.Post(lane, caller);
    earlier.Wait();
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  lane.Post(callers['-'], std::packaged_task<void()>([released] { released.wait(); }));
  RunOrder order(callers);
  for (char caller : posts) order.Post(lane, caller);
  release.set_value();
  return order.Wait();
}

TEST(BlockingLane, SharesItsThreadsBetweenCallersNotTasks) {
  struct Case {
    std::string_view what;
    std::string_view before;  // served one after another first
    std::string_view posts;
    std::string_view ran;
  } cases[] = {
      {"a caller's tasks keep their order", "", "aaaa", "aaaa"},
      {"callers take turns", "", "aabbcc", "abcabc"},
      {"one caller's many tasks delay a later caller's by one", "", "aaaaaaaaaab", "abaaaaaaaaa"},
      {"a caller that comes back goes behind those that waited", "", "abac", "abca"},
      {"a caller never served goes before one served, though it came later", "a", "ab", "ba"},
      {"the caller served longest ago goes first", "bca", "abc", "bca"},
      {"callers that come back at once queue behind a newcomer however many they are", "abcdefgh", "abcdefghz",
       "zabcdefgh"},
  };
  for (const Case& one : cases) EXPECT_EQ(TurnsOnOneThread(one.posts, one.before), one.ran) << one.what;
}

TEST(BlockingLane, AFreeThreadGoesToTheCallerWithTheFewestRunning) {
  BlockingLane lane(2);
  std::promise<void> release_first, release_second;
  std::shared_future<void> first = release_first.get_future().share(), second = release_second.get_future().share();
  std::atomic<int> started{0};
  Callers callers;
  lane.Post(callers['a'], std::packaged_task<void()>([&, first] { ++started, first.wait(); }));
  lane.Post(callers['a'], std::packaged_task<void()>([&, second] { ++started, second.wait(); }));
  ASSERT_TRUE(Eventually([&] { return started == 2; })) << "tasks did not run side by side";
  RunOrder order(callers);
  for (char caller : std::string_view("aab")) order.Post(lane, caller);
  // One thread comes free while 'a' still runs a task: 'b', with none running, goes first,
  // although 'a' waited longer.
  release_second.set_value();
  EXPECT_EQ(order.Wait(), "baa");
  release_first.set_value();
}

TEST(BlockingLane, LanesDoNotWaitForEachOther) {
  BlockingLane busy(1), other(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  busy.Post({}, std::packaged_task<void()>([released] { released.wait(); }));
  std::packaged_task<void()> quick([] {});
  std::future<void> done = quick.get_future();
  other.Post({}, std::move(quick));
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready) << "a task waited for another lane's thread";
  release.set_value();
}

}  // namespace
}  // namespace orvalink::hub
