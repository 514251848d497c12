// The most heap a stretch of a test held at once, through the sanitizer
// allocator's hooks: how a test shows that reading hostile input costs
// memory near its own size. Without a sanitizer there is no figure.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELM_HEAP_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELM_HEAP_HOOKS 1
#endif

#ifdef KELM_HEAP_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace kelm::core::test_support {

class HeapPeak {
public:
    // Counts from now; the bytes already held are not in the figure.
    HeapPeak() {
#ifdef KELM_HEAP_HOOKS
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
        available_ = installed;
#endif
        state().held.store(0);
        state().peak.store(0);
        state().counting.store(available_);
    }
    ~HeapPeak() { state().counting.store(false); }
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;

    // The most bytes allocated since the start and held at once; none without the hooks.
    std::optional<std::size_t> peak() const {
        if (!available_) return std::nullopt;
        return static_cast<std::size_t>(std::max<long long>(state().peak.load(), 0));
    }

private:
    struct State {
        std::atomic<bool> counting{false};
        std::atomic<long long> held{0};
        std::atomic<long long> peak{0};
    };
    static State& state() {
        static State s;
        return s;
    }

#ifdef KELM_HEAP_HOOKS
    static void on_malloc(const volatile void*, std::size_t size) {
        if (!state().counting.load(std::memory_order_relaxed)) return;
        const long long now = state().held.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
        long long peak = state().peak.load(std::memory_order_relaxed);
        while (now > peak && !state().peak.compare_exchange_weak(peak, now)) {
        }
    }
    static void on_free(const volatile void* ptr) {
        if (!state().counting.load(std::memory_order_relaxed) || ptr == nullptr) return;
        state().held.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(ptr)));
    }
#endif

    bool available_ = false;
};

}  // namespace kelm::core::test_support
