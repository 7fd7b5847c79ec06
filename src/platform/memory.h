// Memory hints for large buffers that are filled once, front to back.
#pragma once

#include <cstddef>

namespace platform {

// Asks the kernel to back [p, p + size) with huge pages where it can. Fresh
// small pages each cost a fault when first written, which for a buffer of
// hundreds of megabytes takes longer than filling it. Only whole huge pages
// inside the range are affected; a refusal changes nothing but speed.
void PreferHugePages(const void* p, size_t size);

}  // namespace platform
