#include "packages/public_key.hpp"

namespace kelm::packages {
Result<PublisherKey> parse_public_key(std::string_view) {
    return PublisherKey{};
}
}  // namespace kelm::packages
