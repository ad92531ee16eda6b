#include "base/scratch_blocks.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace varnel::scratch {
namespace {

TEST(ScratchBlocks, BlocksOfEverySizeAreWritableAlignedAndReleased) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kScratchMinimum - 1, kScratchMinimum,
                           std::size_t{65536}, std::size_t{3} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    void* block = Allocate(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
    std::memset(block, 0xA5, size);
    Release(block);
  }
  Release(nullptr);
}

TEST(ScratchBlocks, ReleasedBlocksAreReusedAndTheCacheStaysWithinItsCap) {
  // A released block of a size is handed out again for that size.
  void* first = Allocate(65536);
  ASSERT_NE(first, nullptr);
  Release(first);
  void* again = Allocate(65536);
  EXPECT_EQ(again, first);
  Release(again);

  // Releasing more than the cap keeps at most the cap; the rest goes back.
  std::vector<void*> blocks;
  for (std::size_t held = 0; held < 2 * kScratchCache; held += 65536) blocks.push_back(Allocate(65536));
  for (void* b : blocks) {
    ASSERT_NE(b, nullptr);
    Release(b);
  }
  CacheFigures cached = Cached();
  EXPECT_LE(cached.bytes, kScratchCache);
  EXPECT_GT(cached.bytes, kScratchCache / 2);
  EXPECT_GT(cached.blocks, 0u);

  // A block too big for the cache is never kept.
  std::size_t before = Cached().bytes;
  Release(Allocate(2 * kScratchCache));
  EXPECT_EQ(Cached().bytes, before);
}

}  // namespace
}  // namespace varnel::scratch
