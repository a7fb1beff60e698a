// A core that writes without ever ending its line, in a test program whose allocations fail past
// a size, as a service's would once memory runs out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "os/core_operations.h"
#include "os/verification.h"
#include "test_files.h"

namespace {

constexpr std::size_t kAllocationLimit = std::size_t{32} << 20;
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

TEST(LogCapture, ALineTooLongForMemoryEndsThatCoresCaptureAndNothingElse) {
  const std::string core = fixtures::StandInCorePath();
  CoreOperations operations(DigestOfFile(core));
  ASSERT_EQ(operations.Start(core, "script:line=before;unending"), "");
  for (int i = 0; i < 3000 && refused_allocations == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(refused_allocations, 0) << "the reader never ran out of memory";

  // This process lives on; the long line is not an entry, and the next core is captured.
  EXPECT_EQ(operations.Logs(), "before\n");
  ASSERT_EQ(operations.Start(core, "script:line=after"), "");
  EXPECT_EQ(fixtures::WaitFor([&] { return operations.Logs(); }, "before\n\nafter\n"), "before\n\nafter\n");
  operations.Stop();
}

}  // namespace
}  // namespace orvalink::hub
