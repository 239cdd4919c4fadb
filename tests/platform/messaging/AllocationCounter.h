// Counts the allocations of the whole test program, so that a test can check that a hand-off
// allocates nothing once warmed up. Not available under the sanitizers, which bring their own
// allocator.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVEL_COUNTS_ALLOCATIONS 0
#else
#define TARVEL_COUNTS_ALLOCATIONS 1
#endif

std::uint64_t AllocationCount();
