#pragma once

#include <cstddef>
#include <memory_resource>

namespace orvalink::hub {

// Memory whose large blocks each lie in pages of their own, taken from the system for the block and
// given back with it; smaller blocks come from the heap. The heap keeps what is freed and splits it
// for the next blocks: under a flood of connections, each 64 KiB log entry that went left a hole
// that small blocks took, so the next entry took fresh pages and the heap grew by every entry that
// made way.
class PagedMemory final : public std::pmr::memory_resource {
 public:
  // A block that large is at least eight ninths its pages: the last page's rest is all it wastes.
  static constexpr std::size_t kLeastPaged = 32 * 1024;

  // The process's one.
  static PagedMemory& Process();

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace orvalink::hub
