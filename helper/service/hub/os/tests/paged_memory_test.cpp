#include "os/paged_memory.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

namespace orvalink::hub {
namespace {

MEMORY_BASIC_INFORMATION RegionOf(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  EXPECT_EQ(VirtualQuery(address, &region, sizeof region), sizeof region);
  return region;
}

TEST(PagedMemory, LargeBlocksTakePagesOfTheirOwnAndGiveThemBackSmallOnesComeFromTheHeap) {
  constexpr std::size_t kPage = 4096;
  const struct {
    std::size_t bytes;
    bool paged;
  } cases[] = {
      {1, false},
      {PagedMemory::kLeastPaged - 1, false},
      {PagedMemory::kLeastPaged, true},
      {64 * 1024 + 3, true},  // a log entry of a whole piece of a line, with its line ends
      {1 << 20, true},
  };
  std::pmr::memory_resource& memory = PagedMemory::Process();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    void* block = memory.allocate(c.bytes, alignof(std::max_align_t));
    std::memset(block, 'x', c.bytes);
    const MEMORY_BASIC_INFORMATION region = RegionOf(block);
    EXPECT_EQ(region.AllocationBase == block, c.paged);
    if (c.paged) {
      EXPECT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT));
      EXPECT_EQ(region.RegionSize, (c.bytes + kPage - 1) / kPage * kPage) << "its own pages, no more";
    }
    memory.deallocate(block, c.bytes, alignof(std::max_align_t));
    if (c.paged) {
      EXPECT_EQ(RegionOf(block).State, static_cast<DWORD>(MEM_FREE)) << "given back to the system";
    }
  }
}

TEST(PagedMemory, AStringInItGrowsAndShrinksAcrossTheMark) {
  std::pmr::string text(&PagedMemory::Process());
  for (std::size_t size : {std::size_t{10}, PagedMemory::kLeastPaged * 3, std::size_t{100}}) {
    text.assign(size, 'y');
    text.shrink_to_fit();
    EXPECT_EQ(std::string_view(text), std::string(size, 'y'));
  }
}

}  // namespace
}  // namespace orvalink::hub
