// What the engine allocates outside its collected heap (the characters of
// long strings, the elements of arrays, the tables of maps and sets) is
// charged to the script it runs for, so that a script's memory limit holds
// for that memory as it does for the collected heap. The engine library's
// own imports of the allocator are pointed at counting wrappers once per
// process; only the engine's calls go through them, and a block is taken
// off its script's count by whichever thread frees it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

struct JSContext;

namespace kelm::sandbox {

// The engine's live blocks charged to one script.
class EngineAllocationBudget {
public:
    explicit EngineAllocationBudget(std::uint64_t limit_bytes) : limit_(limit_bytes) {}

    std::uint64_t limit() const { return limit_; }
    std::uint64_t live_bytes() const { return live_.load(std::memory_order_relaxed); }
    bool over_limit() const { return live_bytes() > limit_; }

    void add(std::size_t bytes) { live_.fetch_add(bytes, std::memory_order_relaxed); }
    void take(std::size_t bytes) { live_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> live_{0};
};

// Blocks from this size on are charged: below it, a block hangs off one
// object of the collected heap, whose own cap bounds how many there are
// and, at this size, what they hold to a small multiple of it (a string's
// cell is 16 to 24 bytes; a bound of 512 let its characters hold twenty
// times the limit).
inline constexpr std::size_t kChargedBlockBytes = 64;
// A single block larger than this and than the whole limit is refused
// outright (the engine then reports that it ran out of memory); smaller
// ones that take a script past its limit stop it at its next check, since
// the engine may not survive a refusal in the middle of its own work.
inline constexpr std::size_t kRefusedBlockBytes = 64 * 1024 * 1024;
// A built-in's own loop (a Set made of many strings, each copied) makes its
// blocks without reaching a check: once the script holds twice the larger
// of its limit and the bound above, blocks from this size on are refused
// too. Smaller ones stay allowed, for the engine's own bookkeeping.
inline constexpr std::size_t kRefusedPastCeilingBytes = 1024;

// Points the engine library's allocator imports at the counting wrappers.
// Once per process, before the engine starts; false when the imports were
// not found, and then nothing is charged.
bool charge_engine_allocations();

// While alive, the engine's allocations on this thread are charged to
// `budget`. The one that takes it past its limit asks `cx` to run its
// interrupt check, which calls `charged_allocations_fit`.
class ChargeEngineAllocations {
public:
    ChargeEngineAllocations(std::shared_ptr<EngineAllocationBudget> budget, JSContext* cx);
    ~ChargeEngineAllocations();
    ChargeEngineAllocations(const ChargeEngineAllocations&) = delete;
    ChargeEngineAllocations& operator=(const ChargeEngineAllocations&) = delete;

    // The block `p` of `bytes`, just made, charged; the interrupt asked
    // for when the budget is now past its limit.
    void charge(const void* p, std::size_t bytes);
    bool refuses(std::size_t bytes) const;

    // Whether the budget is within its limit once the garbage that still
    // counts against it was collected; called by the interrupt check.
    bool fits_after_collecting();

private:
    std::shared_ptr<EngineAllocationBudget> budget_;
    JSContext* cx_;
    ChargeEngineAllocations* previous_;
    bool interrupt_asked_ = false;
};

// While alive, what the engine allocates on this thread is not charged: for
// a block our own code frees through the engine's inline templates (a
// rooted key vector), whose free the counting wrappers never see.
class UnchargedEngineAllocations {
public:
    UnchargedEngineAllocations();
    ~UnchargedEngineAllocations();
    UnchargedEngineAllocations(const UnchargedEngineAllocations&) = delete;
    UnchargedEngineAllocations& operator=(const UnchargedEngineAllocations&) = delete;

private:
    ChargeEngineAllocations* previous_;
};

// The interrupt check's part: false when the script running on this thread
// holds more than its limit even after a collection. True when nothing is
// charged on this thread.
bool charged_allocations_fit();

}  // namespace kelm::sandbox
