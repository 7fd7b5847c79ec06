/*
 * Rounds a buffer inward to 2 MiB boundaries and marks those aligned blocks for huge pages, where
 * MADV_HUGEPAGE exists.
 */
#include "platform/memory.h"

#include <cstdint>

#include <sys/mman.h>

namespace platform {

void PreferHugePages(const void* p, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (size < 2 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  // Example: p 0x1000 and size 5 MiB give begin 0x200000 and end 0x400000, which is one huge page.
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(kHuge - 1);
  if (end <= begin) return;
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace platform
