// Giving the heap back after a large request. The allocator keeps what a
// request freed in the heap of whichever thread freed it (an arena of the C
// library's, a thread heap of mimalloc's in the optimised programs), so
// without this the resident size only climbs with each round of large
// bodies.
#pragma once

#include <cstddef>

namespace kelm::http {

// Bodies from this size on are followed by a trim.
inline constexpr std::size_t kLargeBodyBytes = 1 << 20;

// Returns the free pages the allocator holds to the system when
// `body_bytes` was large; a no-op for the small requests that make up
// normal traffic.
void release_heap_after(std::size_t body_bytes);

// Caps glibc's arenas at kHeapArenas, before the first thread starts (a
// no-op under mimalloc, whose heaps are per thread anyway): with
// one arena a thread (glibc's default allows eight a processor), free pages
// scatter over too many heaps for a trim to give them back. Sixteen still
// spread the record path's threads, a connection thread and a lane thread
// a processor, which on four arenas waited on each other's arena locks.
inline constexpr int kHeapArenas = 16;
void limit_heap_arenas();

}  // namespace kelm::http
