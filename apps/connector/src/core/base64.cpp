// Base64 encoders and decoders. The decoders are written here rather than
// taken from OpenSSL, whose decoder skips white space and tolerates padding
// oddities that must be refused.
#include "core/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace kelm::core {

namespace {

constexpr std::string_view kStandardChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table(std::string_view chars) {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (std::size_t i = 0; i < chars.size(); ++i)
        table[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto kStandardTable = make_table(kStandardChars);
constexpr auto kUrlTable = make_table(kUrlChars);

std::string encode(std::span<const std::uint8_t> in, std::string_view chars, bool padded) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out.push_back(chars[(n >> 18) & 63]);
        out.push_back(chars[(n >> 12) & 63]);
        out.push_back(chars[(n >> 6) & 63]);
        out.push_back(chars[n & 63]);
    }
    const std::size_t rest = in.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{in[i]} << 16;
        out.push_back(chars[(n >> 18) & 63]);
        out.push_back(chars[(n >> 12) & 63]);
        if (padded) out.append("==");
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        out.push_back(chars[(n >> 18) & 63]);
        out.push_back(chars[(n >> 12) & 63]);
        out.push_back(chars[(n >> 6) & 63]);
        if (padded) out.push_back('=');
    }
    return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Error bad_char(std::size_t offset) {
    return Error(fmt::format("invalid base64 character at offset {}", offset));
}

// Decodes unpadded symbols already checked against `table`.
Result<std::vector<std::uint8_t>> decode_symbols(std::string_view data, const std::array<std::uint8_t, 256>& table) {
    if (data.size() % 4 == 1) return fail("invalid base64 length");
    std::vector<std::uint8_t> out;
    out.reserve(data.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : data) {
        acc = (acc << 6) | table[static_cast<unsigned char>(c)];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) return fail("non-zero trailing bits");
    return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, kStandardChars, true);
}
std::string base64_encode(std::string_view bytes) {
    return encode(as_bytes(bytes), kStandardChars, true);
}
std::string base64url_encode(std::span<const std::uint8_t> bytes, bool padded) {
    return encode(bytes, kUrlChars, padded);
}
std::string base64url_encode(std::string_view bytes, bool padded) {
    return encode(as_bytes(bytes), kUrlChars, padded);
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    const std::size_t first_pad = text.find('=');
    const std::string_view data = text.substr(0, first_pad);
    if (first_pad != std::string_view::npos) {
        const std::string_view pad = text.substr(first_pad);
        if (pad.find_first_not_of('=') != std::string_view::npos) return fail(bad_char(first_pad));
        if (pad.size() > 2 || text.size() % 4 != 0) return fail("invalid base64 length");
    }
    // The first character that belongs to only one alphabet decides it.
    const std::array<std::uint8_t, 256>* table = nullptr;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        const bool in_standard = kStandardTable[c] != kInvalid;
        const bool in_url = kUrlTable[c] != kInvalid;
        if (!in_standard && !in_url) return fail(bad_char(i));
        if (in_standard && in_url) continue;
        const auto* wanted = in_standard ? &kStandardTable : &kUrlTable;
        if (table == nullptr) {
            table = wanted;
        } else if (table != wanted) {
            return fail(bad_char(i));
        }
    }
    return decode_symbols(data, table != nullptr ? *table : kStandardTable);
}

Result<std::vector<std::uint8_t>> base64_decode_unpadded(std::string_view text, Base64Alphabet alphabet) {
    const auto& table = alphabet == Base64Alphabet::standard ? kStandardTable : kUrlTable;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (table[static_cast<unsigned char>(text[i])] == kInvalid) return fail(bad_char(i));
    }
    return decode_symbols(text, table);
}

}  // namespace kelm::core
