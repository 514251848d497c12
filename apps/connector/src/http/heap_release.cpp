#include "http/heap_release.hpp"

#include <malloc.h>

#if KELM_MIMALLOC
#include <mimalloc.h>
#endif

namespace kelm::http {

void release_heap_after(std::size_t body_bytes) {
    if (body_bytes < kLargeBodyBytes) return;
#if KELM_MIMALLOC
    // The thread that read the body freed it into its own heap.
    mi_collect(true);
#else
    malloc_trim(0);
#endif
}

void limit_heap_arenas() {
#if !KELM_MIMALLOC
    mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

}  // namespace kelm::http
