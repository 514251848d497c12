// The package signers an instance knows: the built-in publisher key first,
// under the official key id, then the configured publishers in order.
// Lookups take the first equal id, so nothing can shadow the built-in key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "packages/public_key.hpp"
#include "release/promotion_settings.hpp"

namespace kelm::packages {

inline constexpr std::string_view kOfficialKeyId = "kelmco-1";

// The key-id rule of signers and configured publishers: 1-40 characters of
// a-z, 0-9, '-' and '_'.
bool is_valid_key_id(std::string_view key_id);

// The key the build embeds (a build setting); stops the process when the
// build's text does not decode, which only a broken build can cause.
const PublisherKey& builtin_publisher_key();

struct KeyringEntry {
    std::string key_id;
    PublisherKey public_key{};
};

class Keyring {
public:
    // Only the built-in key. Tests pass a key of their own as the first entry.
    static Keyring official(const PublisherKey& builtin = builtin_publisher_key());
    // Skips an entry named like the official key and one whose key does not
    // decode; configuration checks have refused both already.
    static Keyring from_config(const std::vector<release::TrustedPublisher>& publishers,
                               const PublisherKey& builtin = builtin_publisher_key());

    // The ring with (id, key) appended, or `parse_public_key`'s message. The
    // id is not checked.
    Result<Keyring> with_key(std::string key_id, std::string_view public_key) const;

    const KeyringEntry* find(std::string_view key_id) const;
    const std::vector<KeyringEntry>& entries() const { return entries_; }

private:
    std::vector<KeyringEntry> entries_;
};

}  // namespace kelm::packages
