#include "core/strict_base64.hpp"

#include "core/base64.hpp"

namespace kelm::core {

Result<std::vector<std::uint8_t>> decode_strict_base64(std::string_view text) {
    // The core decoder already refuses white space, partial padding and
    // stray bits; it also takes unpadded and URL-safe text, refused here.
    if (text.size() % 4 != 0) return fail("invalid base64 length");
    if (text.find_first_of("-_") != std::string_view::npos) return fail("invalid base64 character");
    return core::base64_decode(text);
}

}  // namespace kelm::core
