// Giving the heap back after a large request. glibc keeps what a request
// freed in the arena of whichever thread freed it, so without this the
// resident size only climbs with each round of large bodies.
#pragma once

#include <cstddef>

namespace kelm::http {

// Bodies from this size on are followed by a trim.
inline constexpr std::size_t kLargeBodyBytes = 1 << 20;

// Returns free pages of every arena to the system when `body_bytes` was
// large; a no-op for the small requests that make up normal traffic.
void release_heap_after(std::size_t body_bytes);

// Caps glibc's arenas at kHeapArenas, before the first thread starts: with
// one arena a thread (glibc's default allows eight a processor), free pages
// scatter over too many heaps for a trim to give them back. Sixteen still
// spread the record path's threads, a connection thread and a lane thread
// a processor, which on four arenas waited on each other's arena locks.
inline constexpr int kHeapArenas = 16;
void limit_heap_arenas();

}  // namespace kelm::http
