// Handing back the code pages start-up ran through. Reading the
// configuration, opening and migrating the stores, compiling schemas and the
// script engine's first context run through megabytes of code (ours and the
// libraries') that the service never runs again, and every page of it stays
// mapped, counted in the resident size, for the life of the process. The
// pages of read-only segments hold exactly the file's bytes, so dropping them
// from the page tables loses nothing: those the service still runs come back
// from the page cache on their next use, and the rest become reclaimable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <link.h>

namespace kelm::core {

struct PageRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    bool operator==(const PageRange&) const = default;
};

// The system's page size, read once.
std::size_t page_bytes();

// The whole pages inside each loadable segment that is neither writable nor
// patched by text relocations (`text_relocations`), of one object loaded at
// `bias`. A page a segment shares with its neighbour is left out, so nothing
// writable (the relocated read-only-after-start data among it) is ever
// touched.
std::vector<PageRange> read_only_pages(std::span<const ElfW(Phdr)> headers, std::uintptr_t bias,
                                       bool text_relocations, std::size_t page_bytes);

// Drops the read-only pages of the program and of every loaded library from
// this process's page tables, and returns how many bytes they span. Does
// nothing (and returns 0) under a debugger or tracer: its breakpoints live
// in private copies of those pages, which this would discard.
std::size_t hand_back_code_pages();

}  // namespace kelm::core
