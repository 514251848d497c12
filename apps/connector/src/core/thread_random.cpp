/*
 * Fills buffers from a Mersenne Twister that each thread owns and seeds from the operating system
 * on first use, so later calls need no lock and no system call.
 */
#include "core/thread_random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace kelm::core {
namespace {

std::mt19937_64 seeded_generator() {
    std::array<std::uint32_t, 8> words{};
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    std::size_t filled = 0;
    while (filled < sizeof words) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof words - filled, 0);
        if (got < 0) {
            // A signal can interrupt the call before any byte arrives; trying again loses nothing.
            if (errno == EINTR) continue;
            throw std::runtime_error("the system random generator failed");
        }
        filled += static_cast<std::size_t>(got);
    }
    std::seed_seq seed(words.begin(), words.end());
    return std::mt19937_64(seed);
}

}  // namespace

void fill_thread_random(std::span<std::uint8_t> out) {
    thread_local std::mt19937_64 generator = seeded_generator();
    while (!out.empty()) {
        const std::uint64_t word = generator();
        const std::size_t n = std::min(out.size(), sizeof word);
        // The last word may be used in part: 20 bytes take 8, 8 and 4.
        std::memcpy(out.data(), &word, n);
        out = out.subspan(n);
    }
}

}  // namespace kelm::core
