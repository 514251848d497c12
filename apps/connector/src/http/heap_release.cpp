#include "http/heap_release.hpp"

#include <malloc.h>

namespace kelm::http {

void release_heap_after(std::size_t body_bytes) {
    if (body_bytes < kLargeBodyBytes) return;
    malloc_trim(0);
}

void limit_heap_arenas() { mallopt(M_ARENA_MAX, kHeapArenas); }

}  // namespace kelm::http
