// Process-wide allocator settings, applied once at start.
#pragma once

namespace zarvo::platform {

// Keeps the allocator from returning freed memory to the system after every batch and
// fetching it again for the next one (each round trip costs system calls and TLB flushes).
void tuneAllocator();

}  // namespace zarvo::platform
