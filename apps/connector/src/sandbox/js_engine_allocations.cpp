#include "sandbox/js_engine_allocations.hpp"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <js/Interrupt.h>
#include <jsapi.h>

#include "sandbox/library_imports.hpp"

namespace kelm::sandbox {

namespace {

thread_local ChargeEngineAllocations* charge_here = nullptr;

struct Charged {
    std::shared_ptr<EngineAllocationBudget> budget;
    std::size_t bytes = 0;
};

// The charged blocks by address, spread over shards so that the lanes and
// the engine's helper threads, which free in the background, rarely meet
// on one lock.
struct Shard {
    std::mutex mutex;
    std::unordered_map<const void*, Charged> blocks;
};
constexpr std::size_t kShards = 64;

Shard& shard_of(const void* p) {
    // Never destroyed: the engine still frees at exit, after static objects
    // are gone.
    static auto* shards = new Shard[kShards];
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ULL;
    return shards[bits >> 58];
}

void remember(const void* p, std::shared_ptr<EngineAllocationBudget> budget, std::size_t bytes) {
    budget->add(bytes);
    Shard& shard = shard_of(p);
    std::lock_guard lock(shard.mutex);
    shard.blocks.insert_or_assign(p, Charged{std::move(budget), bytes});
}

// Takes `p` off its budget before it goes back to the allocator, which may
// hand the address out again at once.
std::optional<Charged> forget(void* p) {
    if (p == nullptr) return std::nullopt;
    // A charged block is at least kChargedBlockBytes long; most freed blocks
    // are shorter and need no look-up.
    if (malloc_usable_size(p) < kChargedBlockBytes) return std::nullopt;
    Shard& shard = shard_of(p);
    std::unique_lock lock(shard.mutex);
    const auto it = shard.blocks.find(p);
    if (it == shard.blocks.end()) return std::nullopt;
    Charged charged = std::move(it->second);
    shard.blocks.erase(it);
    lock.unlock();
    charged.budget->take(charged.bytes);
    return charged;
}

void* charged_malloc(std::size_t bytes) {
    ChargeEngineAllocations* charge = charge_here;
    if (charge == nullptr || bytes < kChargedBlockBytes) return std::malloc(bytes);
    if (charge->refuses(bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = std::malloc(bytes);
    if (p != nullptr) charge->charge(p, bytes);
    return p;
}

void* charged_calloc(std::size_t count, std::size_t size) {
    ChargeEngineAllocations* charge = charge_here;
    std::size_t bytes = 0;
    if (charge == nullptr || __builtin_mul_overflow(count, size, &bytes) || bytes < kChargedBlockBytes)
        return std::calloc(count, size);
    if (charge->refuses(bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = std::calloc(count, size);
    if (p != nullptr) charge->charge(p, bytes);
    return p;
}

void* charged_realloc(void* old, std::size_t bytes) {
    if (old == nullptr) return charged_malloc(bytes);
    ChargeEngineAllocations* charge = charge_here;
    if (charge != nullptr && bytes >= kChargedBlockBytes && charge->refuses(bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    auto was = forget(old);
    void* p = std::realloc(old, bytes);
    if (p == nullptr && bytes != 0) {
        // The old block stands and stays charged where it was.
        if (was) remember(old, std::move(was->budget), was->bytes);
        return nullptr;
    }
    if (p != nullptr && charge != nullptr && bytes >= kChargedBlockBytes) charge->charge(p, bytes);
    return p;
}

int charged_posix_memalign(void** out, std::size_t alignment, std::size_t bytes) {
    ChargeEngineAllocations* charge = charge_here;
    if (charge == nullptr || bytes < kChargedBlockBytes) return posix_memalign(out, alignment, bytes);
    if (charge->refuses(bytes)) return ENOMEM;
    const int failed = posix_memalign(out, alignment, bytes);
    if (failed == 0) charge->charge(*out, bytes);
    return failed;
}

void charged_free(void* p) {
    forget(p);
    std::free(p);
}

const ImportRedirect allocator_redirects[] = {
    {"malloc", reinterpret_cast<void*>(&charged_malloc)},
    {"calloc", reinterpret_cast<void*>(&charged_calloc)},
    {"realloc", reinterpret_cast<void*>(&charged_realloc)},
    {"posix_memalign", reinterpret_cast<void*>(&charged_posix_memalign)},
    {"free", reinterpret_cast<void*>(&charged_free)},
};

}  // namespace

bool charge_engine_allocations() {
    static const bool installed = [] {
        const auto redirected = redirect_library_imports("libmozjs", allocator_redirects);
        // Blocks counted on their way in must be seen on their way out.
        auto has = [&](std::string_view name) { return std::ranges::find(redirected, name) != redirected.end(); };
        return has("malloc") && has("free");
    }();
    return installed;
}

ChargeEngineAllocations::ChargeEngineAllocations(std::shared_ptr<EngineAllocationBudget> budget, JSContext* cx)
    : budget_(std::move(budget)), cx_(cx), previous_(charge_here) {
    charge_here = this;
    // What an earlier run left past the limit is looked at in this one's
    // first check, even if it allocates nothing more.
    if (budget_->over_limit()) {
        interrupt_asked_ = true;
        JS_RequestInterruptCallbackCanWait(cx_);
    }
}

ChargeEngineAllocations::~ChargeEngineAllocations() { charge_here = previous_; }

UnchargedEngineAllocations::UnchargedEngineAllocations() : previous_(charge_here) {
    charge_here = nullptr;
}

UnchargedEngineAllocations::~UnchargedEngineAllocations() {
    charge_here = previous_;
}

bool ChargeEngineAllocations::refuses(std::size_t bytes) const {
    const std::uint64_t bound = std::max<std::uint64_t>(budget_->limit(), kRefusedBlockBytes);
    if (bytes > bound) return true;
    return bytes >= kRefusedPastCeilingBytes && budget_->live_bytes() + bytes > 2 * bound;
}

void ChargeEngineAllocations::charge(const void* p, std::size_t bytes) {
    remember(p, budget_, bytes);
    if (!interrupt_asked_ && budget_->over_limit()) {
        interrupt_asked_ = true;
        // Takes no lock the allocating code might hold.
        JS_RequestInterruptCallbackCanWait(cx_);
    }
}

bool ChargeEngineAllocations::fits_after_collecting() {
    if (!budget_->over_limit()) return true;
    // Blocks of dead objects count until the collector finalizes them; a
    // full collection sweeps on this thread before it returns.
    JS_GC(cx_);
    if (budget_->over_limit()) return false;
    interrupt_asked_ = false;
    return true;
}

bool charged_allocations_fit() {
    ChargeEngineAllocations* charge = charge_here;
    return charge == nullptr || charge->fits_after_collecting();
}

}  // namespace kelm::sandbox
