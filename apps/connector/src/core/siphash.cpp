/*
 * Computes SipHash over a message that may arrive in pieces of any size. Full 8-byte words are
 * mixed into four state words at once, while up to seven left-over bytes wait in the tail for the
 * next write. Finishing works on a copy of the state, to which it adds the tail and the length.
 */
#include "core/siphash.hpp"

#include <bit>

namespace kelm::core {

namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // The word enters v3 before the rounds and v0 after them; both steps belong to the algorithm
    // and cannot be merged.
    template <int Rounds>
    void compress(std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < Rounds; ++i) round();
        v0 ^= m;
    }
};

// Built byte by byte, so the result depends on neither the host's byte order nor the alignment of
// `p`.
std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t m = 0;
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    return m;
}

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void SipHasher<C, D>::write(std::span<const std::uint8_t> bytes) {
    length_ += bytes.size();
    std::size_t i = 0;
    SipState s{v0_, v1_, v2_, v3_};
    // Fill a started word first, then whole words straight from the input.
    while (tail_len_ != 0 && i < bytes.size()) {
        tail_ |= static_cast<std::uint64_t>(bytes[i++]) << (8 * tail_len_);
        if (++tail_len_ == 8) {
            s.compress<C>(tail_);
            tail_ = 0;
            tail_len_ = 0;
        }
    }
    // Here either the tail is empty or the input is used up, so no word is taken while an older
    // one is unfinished. With 3 bytes waiting, a write of 10 completes that word with 5 and leaves
    // 5 in the tail.
    for (; i + 8 <= bytes.size(); i += 8) s.compress<C>(load_le64(bytes.data() + i));
    for (; i < bytes.size(); ++i) tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * tail_len_++);
    v0_ = s.v0;
    v1_ = s.v1;
    v2_ = s.v2;
    v3_ = s.v3;
}

template <int C, int D>
void SipHasher<C, D>::write(std::string_view bytes) {
    write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

template <int C, int D>
void SipHasher<C, D>::write_u8(std::uint8_t byte) {
    write(std::span<const std::uint8_t>(&byte, 1));
}

template <int C, int D>
void SipHasher<C, D>::write_str(std::string_view text) {
    write(text);
    write_u8(0xFF);
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const {
    SipState s{v0_, v1_, v2_, v3_};
    // The tail holds at most 7 bytes, leaving the top byte free for the length modulo 256. For
    // "abc" the word is 0x0300000000636261.
    s.compress<C>(tail_ | (length_ << 56));
    s.v2 ^= 0xFF;
    for (int i = 0; i < D; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The template bodies are visible only here, so another pair of round counts needs its own line or
// it will not link.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
    SipHasher13 h(k0, k1);
    h.write(bytes);
    return h.finish();
}

std::uint64_t siphash13_str(std::string_view text) {
    SipHasher13 h;
    h.write_str(text);
    return h.finish();
}

}  // namespace kelm::core
