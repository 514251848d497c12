#include "release/public_key.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace kelm::release {

Result<Ed25519PublicKey> decode_public_key(std::string_view text) {
    // Either alphabet, padded or not: keys are pasted from several tools.
    auto bytes = core::base64_decode(core::trim_unicode(text));
    if (!bytes) return fail("not valid base64");
    if (bytes->size() != 32) return fail(fmt::format("expected 32 bytes, got {}", bytes->size()));
    Ed25519PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace kelm::release
