#include "platform/memory_tuning.h"

namespace zarvo::platform {

// The Windows heap keeps freed memory for reuse on its own.
void tuneAllocator() {}

}  // namespace zarvo::platform
