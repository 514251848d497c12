#include "release/public_key.hpp"

namespace kelm::release {
Result<Ed25519PublicKey> decode_public_key(std::string_view) {
    return Ed25519PublicKey{};
}
}  // namespace kelm::release
