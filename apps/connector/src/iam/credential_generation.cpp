/*
 * Keeps one atomic counter: the release in the increment pairs with the reader's acquire, so
 * whoever sees the new count also sees the writes made before it.
 */
#include "iam/credential_generation.hpp"

#include <atomic>

namespace kelm::iam {
namespace {

std::atomic<std::uint64_t> credential_count{0};

}  // namespace

std::uint64_t credential_generation() {
    return credential_count.load(std::memory_order_acquire);
}

void credential_ended() {
    credential_count.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace kelm::iam
