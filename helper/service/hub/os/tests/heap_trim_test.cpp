#include "os/heap_trim.h"

#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvalink::hub {
namespace {

std::size_t WorkingSet() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.WorkingSetSize;
}

// 40 MB of small blocks, of which every 50th stays: the heap cannot shrink around them.
TEST(HeapTrim, GivesBackThePagesOfFreeBlocksAndTheHeapGoesOnServing) {
  std::vector<char*> blocks(40000);
  for (char*& block : blocks) {
    block = static_cast<char*>(std::malloc(1000));
    std::memset(block, 'a', 1000);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % 50 != 0) std::free(std::exchange(blocks[i], nullptr));
  }
  const std::size_t before = WorkingSet();
  const std::size_t given = GiveBackFreeHeapPages();
  EXPECT_GT(given, 30u << 20) << "nearly all of the 39 MB freed";
  EXPECT_LT(WorkingSet() + (20u << 20), before) << "the system took them back";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % 50 == 0) {
      EXPECT_EQ(blocks[i][999], 'a') << "a live block lost its bytes";
    } else {
      blocks[i] = static_cast<char*>(std::malloc(1000));
      std::memset(blocks[i], 'b', 1000);
    }
  }
  for (char* block : blocks) std::free(block);
  EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, nullptr));
}

}  // namespace
}  // namespace orvalink::hub
