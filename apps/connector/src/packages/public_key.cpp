#include "packages/public_key.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace kelm::packages {

Result<PublisherKey> parse_public_key(std::string_view text) {
    text = core::trim_unicode(text);
    // Standard alphabet with padding only: publisher keys come from our own
    // key tool, which writes exactly that form.
    const bool standard_padded = text.size() % 4 == 0 && text.find_first_of("-_") == std::string_view::npos;
    auto bytes = standard_padded ? core::base64_decode(text) : Result<std::vector<std::uint8_t>>(fail(""));
    if (!bytes) return fail("is not base64");
    if (bytes->size() != 32)
        return fail(fmt::format("must be a raw 32-byte Ed25519 key (got {} bytes)", bytes->size()));
    PublisherKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace kelm::packages
