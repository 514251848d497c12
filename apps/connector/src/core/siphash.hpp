// SipHash, the keyed 64-bit hash the service uses wherever a record must land
// on the same worker, lane or shard every time (and for the ClickHouse
// insert token). SipHash-1-3 is the form every caller uses; the round counts
// are parameters so that the published SipHash-2-4 vectors prove the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelm::core {

// One message fed in pieces; the pieces count as one run of bytes.
template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
public:
    explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes);
    void write_u8(std::uint8_t byte);
    // A text the way texts are fed to the hasher everywhere in the service:
    // its bytes, then the one byte 0xFF, so that ("ab", "c") and ("a", "bc")
    // hash apart.
    void write_str(std::string_view text);

    // The hash of everything written so far (the hasher stays usable).
    std::uint64_t finish() const;

private:
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;  // bytes not yet compressed, little-endian
    std::size_t tail_len_ = 0;
    std::uint64_t length_ = 0;
};

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

// SipHash-1-3 of the bytes under the two key words.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
// SipHash-1-3 under zero keys of one text fed as `write_str` feeds it.
std::uint64_t siphash13_str(std::string_view text);

}  // namespace kelm::core
