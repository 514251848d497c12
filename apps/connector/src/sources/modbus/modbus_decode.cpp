/*
 * Turns the part of a Modbus response that one planned read covers into a number or a text.
 * decode_planned_read checks the fit, then has words_to_bytes settle word and byte order, so that
 * number_of can take every number as big-endian. Coils skip the byte step, and texts pass through
 * it with their word order fixed. No state is kept between calls.
 */
#include "sources/modbus/modbus_decode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace kelm::sources::modbus {

namespace {

// The caller must supply at least `count` bytes, since nothing is checked here. Bytes 00 01 00 02
// with a count of 4 give 65538.
std::uint64_t read_big_endian(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < count; ++i) v = (v << 8) | bytes[i];
    return v;
}

double number_of(RegisterType type, const std::vector<std::uint8_t>& bytes, std::uint8_t bit) {
    switch (type) {
        case RegisterType::uint16: return static_cast<double>(read_big_endian(bytes, 2));
        // Narrowing to the signed type of the same width brings the sign back: 0xFFFF becomes -1,
        // not 65535.
        case RegisterType::int16: return static_cast<double>(static_cast<std::int16_t>(read_big_endian(bytes, 2)));
        case RegisterType::uint32: return static_cast<double>(read_big_endian(bytes, 4));
        case RegisterType::int32: return static_cast<double>(static_cast<std::int32_t>(read_big_endian(bytes, 4)));
        // A double holds integers exactly up to 2^53; larger 64-bit values, signed ones too, are
        // rounded to a neighbour.
        case RegisterType::uint64: return static_cast<double>(read_big_endian(bytes, 8));
        case RegisterType::int64: return static_cast<double>(static_cast<std::int64_t>(read_big_endian(bytes, 8)));
        case RegisterType::float32:
            return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(read_big_endian(bytes, 4))));
        case RegisterType::float64: return std::bit_cast<double>(read_big_endian(bytes, 8));
        // Bit 0 is the lowest bit after byte order is applied, so 0x8000 read low byte first has
        // bit 7 set, not bit 15.
        case RegisterType::bit: return static_cast<double>((read_big_endian(bytes, 2) >> bit) & 1U);
        case RegisterType::boolean:
        case RegisterType::string: break;
    }
    return 0.0;
}

}  // namespace

std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint16_t> words, bool word_order_little,
                                         bool byte_order_little) {
    std::vector<std::uint16_t> ordered(words.begin(), words.end());
    // The whole span is reversed, not pairs of words: a b c d becomes d c b a.
    if (word_order_little && ordered.size() > 1) std::reverse(ordered.begin(), ordered.end());
    std::vector<std::uint8_t> bytes;
    bytes.reserve(ordered.size() * 2);
    for (std::uint16_t w : ordered) {
        const auto hi = static_cast<std::uint8_t>(w >> 8);
        const auto lo = static_cast<std::uint8_t>(w & 0xFF);
        bytes.push_back(byte_order_little ? lo : hi);
        bytes.push_back(byte_order_little ? hi : lo);
    }
    return bytes;
}

std::optional<RawValue> decode_planned_read(const PlannedRead& read, std::uint8_t function,
                                            std::span<const std::uint16_t> words, std::span<const std::uint8_t> coils) {
    const bool coil_function = function == 1 || function == 2;
    const bool is_bool = read.type == RegisterType::boolean;
    if (coil_function) {
        // For coils the offset counts single coils, and the read's word count plays no part.
        if (!is_bool || read.offset >= coils.size()) return std::nullopt;
        return RawValue(coils[read.offset] ? 1.0 : 0.0);
    }
    // Must come before subspan, which is undefined for a range past the end.
    if (is_bool || std::size_t{read.offset} + read.words > words.size()) return std::nullopt;
    const auto span = words.subspan(read.offset, read.words);
    if (read.type == RegisterType::string) {
        const auto bytes = words_to_bytes(span, false, read.byte_order_little);
        // Without a zero byte the text runs to the end of the span.
        const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
        const std::string text = core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                                   static_cast<std::size_t>(end - bytes.begin())));
        return RawValue(std::string(core::trim_unicode(text)));
    }
    const auto bytes = words_to_bytes(span, read.word_order_little, read.byte_order_little);
    // A plan built from the settings always spans enough words; a hand-made
    // read that spans fewer gives no value rather than reading past them.
    const std::size_t need =
        read.type == RegisterType::uint64 || read.type == RegisterType::int64 || read.type == RegisterType::float64 ? 8
        : read.type == RegisterType::uint32 || read.type == RegisterType::int32 || read.type == RegisterType::float32
            ? 4
            : 2;
    // Longer spans pass, and number_of then uses the leading bytes.
    if (bytes.size() < need) return std::nullopt;
    // The mask keeps the shift inside the 16-bit register: a bit of 17 would read bit 1.
    return RawValue(number_of(read.type, bytes, static_cast<std::uint8_t>(read.bit & 15)));
}

}  // namespace kelm::sources::modbus
