// Large blocks of working memory; see block.h.
#include "block.h"

#include <algorithm>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ellipse {

namespace {

// From this size on a block is laid out in huge pages of this size.
constexpr std::size_t kHugePage = std::size_t{1} << 21;

}  // namespace

void FreeBlock::operator()(void *block) const { std::free(block); }

Block new_block(std::size_t bytes) {
  bytes = std::max<std::size_t>(bytes, 1);
  void *memory = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= 2 * kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    memory = std::aligned_alloc(kHugePage, rounded);
    if (memory != nullptr) madvise(memory, rounded, MADV_HUGEPAGE);  // a hint: failure is fine
  }
#endif
  if (memory == nullptr) memory = std::malloc(bytes);
  return Block(memory);
}

}  // namespace ellipse
