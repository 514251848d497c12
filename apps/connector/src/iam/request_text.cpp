/*
 * Makes random identifiers from the kernel's generator and decodes query text; the two functions
 * are independent and keep no state.
 */
#include "iam/request_text.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace kelm::iam {

std::string random_token(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    std::size_t filled = 0;
    while (filled < bytes) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what is already filled.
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
    // Percent decoding comes first so that the bytes of one character are joined before UTF-8 is
    // checked: "%C3%A9" becomes a single é.
    return core::utf8_lossy(core::percent_decode(text, true));
}

}  // namespace kelm::iam
