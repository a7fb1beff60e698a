// A core that writes without ever ending its line, in a test program whose allocations fail past
// a size, as a service's would once memory runs out: the line comes in pieces, and the reader
// never needs more than a piece.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "os/core_operations.h"
#include "os/verification.h"
#include "pure/blocking_lane.h"
#include "test_files.h"

namespace {

// Above the whole log (100 pieces of 64 KiB), far below what the core writes meanwhile.
constexpr std::size_t kAllocationLimit = std::size_t{8} << 20;
std::atomic<int> refused_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  if (size > kAllocationLimit) {
    ++refused_allocations;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// The pair of the operator new above; GCC cannot see that they belong together.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace orvalink::hub {
namespace {

TEST(LogCapture, ALineWithoutEndIsKeptInPiecesAndNeverExhaustsMemory) {
  const std::string core = fixtures::StandInCorePath();
  BlockingLane turns(1);  // the core slot's
  CoreOperations operations(turns, DigestOfFile(core));
  ASSERT_EQ(operations.Start(core, "script:line=before;unending"), "");
  // The first line has made way: a hundred pieces of the endless one have come.
  const std::string logs =
      fixtures::WaitFor([&] { return std::string(operations.Logs().str().substr(0, 7)); }, "xxxxxxx");
  ASSERT_EQ(logs, "xxxxxxx") << "the endless line never filled the log";
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the core writes on, tens of MB more
  EXPECT_EQ(refused_allocations, 0) << "the reader held more than a piece of the line";
  EXPECT_EQ(operations.Logs().size(), 100 * (65536 + 1) + 99) << "a hundred entries, each a whole piece";

  // The next core is captured as before.
  ASSERT_EQ(operations.Start(core, "script:line=after"), "");
  EXPECT_EQ(fixtures::WaitFor(
                [&] {
                  const SharedText logs = operations.Logs();
                  return std::string(logs.str().substr(logs.size() - 7));
                },
                "\nafter\n"),
            "\nafter\n");
  operations.Stop();
}

}  // namespace
}  // namespace orvalink::hub
