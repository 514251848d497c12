#include "iam/request_text.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/utf8.hpp"

namespace kelm::iam {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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
    return core::utf8_lossy(bytes);
}

}  // namespace kelm::iam
