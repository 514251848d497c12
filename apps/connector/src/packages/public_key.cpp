#include "packages/public_key.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/strict_base64.hpp"
#include "core/text.hpp"

namespace kelm::packages {

Result<PublisherKey> parse_public_key(std::string_view text) {
    text = core::trim_unicode(text);
    // Standard alphabet with padding only: publisher keys come from our own
    // key tool, which writes exactly that form.
    auto bytes = core::decode_strict_base64(text);
    if (!bytes) return fail("is not base64");
    if (bytes->size() != 32)
        return fail(fmt::format("must be a raw 32-byte Ed25519 key (got {} bytes)", bytes->size()));
    PublisherKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace kelm::packages
