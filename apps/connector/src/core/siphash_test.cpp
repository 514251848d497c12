/*
 * Checks the piecewise hasher against a second, one-pass implementation written in this file. That
 * reference is first held to the published SipHash-2-4 table, and then supplies the expected
 * values for SipHash-1-3, for which there is no table here. Each message is fed whole, in two
 * pieces at each possible cut, and byte by byte, so the carrying of a partial word between writes
 * is covered. The last test covers the closing byte of texts and repeated finishing.
 */
#include "core/siphash.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

// The published SipHash-2-4 tags: key 00..0f, message of each length n from
// 0 to 63 the bytes 00, 01, ..., n-1; read as little-endian words.
constexpr std::array<std::uint64_t, 64> kSip24Vectors = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL, 0xcf2794e0277187b7ULL,
    0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL, 0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL,
    0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL, 0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL,
    0xa129ca6149be45e5ULL, 0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
    0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL, 0xb8ad50c6f649af94ULL,
    0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL, 0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL,
    0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL, 0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL,
    0x15e034d40fa197aeULL, 0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
    0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL, 0xf935451de4f21df2ULL,
    0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL, 0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL,
    0xee64435a9752fe72ULL, 0xa192d576b245165aULL, 0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL,
    0x245731c13ca42499ULL, 0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
    0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
};

// The key bytes 00 to 07 as one little-endian word: the first byte is the lowest. kKey1 holds 08
// to 0f in the same way.
constexpr std::uint64_t kKey0 = 0x0706050403020100ULL;
constexpr std::uint64_t kKey1 = 0x0f0e0d0c0b0a0908ULL;

// The algorithm as the paper writes it, one message at a time, to check the
// hasher's piecewise feeding against.
std::uint64_t reference_siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, const std::vector<std::uint8_t>& m) {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    // Captures the four words by reference, so each call advances them in place.
    auto sipround = [&] {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    };
    const std::size_t whole = m.size() / 8 * 8;
    // The `<=` gives one pass beyond the whole words, for the closing word that each message has.
    // 16 bytes give words at 0 and 8 and a closing one at 16 with only the length; an empty
    // message gives just the closing one.
    for (std::size_t i = 0; i <= whole; i += 8) {
        std::uint64_t word = 0;
        if (i < whole) {
            for (int b = 0; b < 8; ++b) word |= static_cast<std::uint64_t>(m[i + b]) << (8 * b);
        } else {
            // The length goes into the top byte first; the at most seven remaining bytes fill the
            // places below it and cannot touch it.
            word = static_cast<std::uint64_t>(m.size() & 0xff) << 56;
            for (std::size_t b = 0; i + b < m.size(); ++b) word |= static_cast<std::uint64_t>(m[i + b]) << (8 * b);
        }
        v3 ^= word;
        for (int r = 0; r < c; ++r) sipround();
        v0 ^= word;
    }
    v2 ^= 0xff;
    for (int r = 0; r < d; ++r) sipround();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Each byte equals its index, so for the lengths used here no two bytes are alike and a swapped or
// repeated byte changes the message.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
    return m;
}

// Every split of the message into two pieces, and byte by byte.
template <class Hasher>
void expect_every_feeding(const std::vector<std::uint8_t>& m, std::uint64_t expected) {
    // The cut runs from 0 to the full size, so an empty first or second piece is tested as well.
    // An ASSERT here leaves only this helper; the calling test goes on with its next length.
    for (std::size_t cut = 0; cut <= m.size(); ++cut) {
        Hasher h(kKey0, kKey1);
        h.write(std::span<const std::uint8_t>(m.data(), cut));
        h.write(std::span<const std::uint8_t>(m.data() + cut, m.size() - cut));
        ASSERT_EQ(h.finish(), expected) << "length " << m.size() << " cut at " << cut;
    }
    Hasher bytewise(kKey0, kKey1);
    // Each byte passes through the tail on its own, so a word is compressed when its eighth byte
    // arrives, and the loop over whole words is never entered.
    for (auto b : m) bytewise.write_u8(b);
    EXPECT_EQ(bytewise.finish(), expected) << "length " << m.size() << " byte by byte";
}

TEST(SipHashTest, PublishedSipHash24VectorsHoldForTheReferenceAndTheHasher) {
    for (std::size_t n = 0; n < kSip24Vectors.size(); ++n) {
        const auto m = counting_bytes(n);
        // The reference is checked before the hasher, so a failure here points at the reference
        // and not at the feeding.
        ASSERT_EQ(reference_siphash(2, 4, kKey0, kKey1, m), kSip24Vectors[n]) << "length " << n;
        expect_every_feeding<SipHasher24>(m, kSip24Vectors[n]);
    }
}

TEST(SipHashTest, SipHash13AgreesWithTheReferenceAlgorithmAtEveryLengthAndSplit) {
    for (std::size_t n = 0; n < 64; ++n) {
        const auto m = counting_bytes(n);
        // Only the round counts differ from the run above; the function is the one already matched
        // to the table, which is what makes its value usable as the expected one.
        const std::uint64_t expected = reference_siphash(1, 3, kKey0, kKey1, m);
        // One round fewer each way gives another hash: the counts are used.
        ASSERT_NE(expected, kSip24Vectors[n]);
        expect_every_feeding<SipHasher13>(m, expected);
        // Built from iterators because the messages start with a zero byte, at which a C string
        // would end.
        const std::string text(m.begin(), m.end());
        EXPECT_EQ(siphash13(text, kKey0, kKey1), expected);
    }
    // Zero keys are the default.
    const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
    EXPECT_EQ(siphash13("abc"), reference_siphash(1, 3, 0, 0, abc));
}

TEST(SipHashTest, TextsAreFedWithAClosingByteSoTheirBoundariesCount) {
    const std::vector<std::uint8_t> fed = {'m', '-', '1', 0xFF};
    // The closing byte counts in the length as well: the reference sees 4 bytes, not 3.
    EXPECT_EQ(siphash13_str("m-1"), reference_siphash(1, 3, 0, 0, fed));

    SipHasher13 ab_c, a_bc;
    ab_c.write_str("ab");
    ab_c.write_str("c");
    a_bc.write_str("a");
    a_bc.write_str("bc");
    // The hashers saw 61 62 FF 63 FF and 61 FF 62 63 FF: the same length, with only the place of
    // the first FF apart.
    EXPECT_NE(ab_c.finish(), a_bc.finish());

    // finish() leaves the hasher usable: more input gives the longer hash.
    SipHasher13 h;
    h.write("ab");
    const auto first = h.finish();
    // A second call must find the same state. Had the first one stored its closing word, this
    // value and the continued hash below would both change.
    EXPECT_EQ(first, h.finish());
    h.write("c");
    EXPECT_EQ(h.finish(), siphash13("abc"));
}

}  // namespace
}  // namespace kelm::core
