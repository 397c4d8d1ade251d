#include "platform/memory_tuning.h"

#include <malloc.h>

namespace zarvo::platform {

void tuneAllocator() {
  // Upload bodies (tens to hundreds of KiB) stay on the heap instead of in their own mappings,
  // and up to 4 MiB of free memory at the heap's top is kept for reuse.
  mallopt(M_MMAP_THRESHOLD, 2 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

}  // namespace zarvo::platform
