#include "iam/request_text.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/base64.hpp"

namespace kelm::iam {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// At i: the length a sequence with this lead byte needs (0 for a byte that
// leads none) and how many of its bytes are well formed.
std::pair<std::size_t, std::size_t> sequence_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, 1};
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        n = 2;
    else if (b0 == 0xE0)
        n = 3, lo = 0xA0;
    else if (b0 == 0xED)
        n = 3, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF)
        n = 3;
    else if (b0 == 0xF0)
        n = 4, lo = 0x90;
    else if (b0 == 0xF4)
        n = 4, hi = 0x8F;
    else if (b0 >= 0xF1 && b0 <= 0xF3)
        n = 4;
    else
        return {0, 0};
    std::size_t good = 1;
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        ++good;
    }
    return {n, good};
}

}  // namespace

std::string random_token(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    std::size_t filled = 0;
    while (filled < bytes) {
        const ssize_t got = getrandom(buffer.data() + filled, bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The kernel generator does not fail once seeded; nothing sane
            // can go on without it.
            throw std::runtime_error("the system random generator failed");
        }
        filled += static_cast<std::size_t>(got);
    }
    return core::base64url_encode(std::span<const std::uint8_t>(buffer.data(), buffer.size()));
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto [need, good] = sequence_at(bytes, i);
        if (need != 0 && good == need) {
            out.append(bytes.substr(i, need));
            i += need;
        } else {
            // One replacement per maximal ill-formed part.
            out += "\xEF\xBF\xBD";
            i += good == 0 ? 1 : good;
        }
    }
    return out;
}

std::string decode_query_value(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+') {
            bytes += ' ';
        } else {
            bytes += c;
        }
    }
    return utf8_lossy(bytes);
}

}  // namespace kelm::iam
