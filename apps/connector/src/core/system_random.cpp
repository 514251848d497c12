/*
 * Draws random bytes from the Linux kernel and spells 16 given bytes as a version-4 UUID.
 */
#include "core/system_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kelm::core {

std::string system_random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    // One call may return fewer bytes than asked for, so the loop continues after those already
    // written.
    while (got < n) {
        const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // No random source at all leaves nothing safe to build on.
            std::abort();
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::string uuid_v4_string(std::array<std::uint8_t, 16> bytes) {
    // Version 4 and the variant overwrite six bits: FF becomes 4F here and BF in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace kelm::core
