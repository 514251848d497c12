/*
 * Builds and searches the ordered list of publisher keys that package signatures are checked
 * against. The factories start from official, so the built-in key is the first entry, and find
 * scans from the front, which makes order decide between equal ids.
 */
#include "packages/keyring.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelm::packages {

bool is_valid_key_id(std::string_view key_id) {
    if (key_id.empty() || key_id.size() > 40) return false;
    for (const char c : key_id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

const PublisherKey& builtin_publisher_key() {
    // Decoded once, on first use; the language makes this initialisation thread-safe, and the
    // returned reference stays valid until the process exits.
    static const PublisherKey key = [] {
        auto decoded = parse_public_key(KELM_BUILTIN_PUBLISHER_KEY);
        if (!decoded) {
            std::fputs("the embedded publisher key is base64\n", stderr);
            std::abort();
        }
        return *decoded;
    }();
    return key;
}

Keyring Keyring::official(const PublisherKey& builtin) {
    Keyring ring;
    ring.entries_.push_back({std::string(kOfficialKeyId), builtin});
    return ring;
}

Keyring Keyring::from_config(const std::vector<release::TrustedPublisher>& publishers, const PublisherKey& builtin) {
    Keyring ring = official(builtin);
    for (const auto& p : publishers) {
        if (p.id == kOfficialKeyId) continue;
        auto key = parse_public_key(p.public_key);
        if (!key) continue;
        ring.entries_.push_back({p.id, *key});
    }
    return ring;
}

Result<Keyring> Keyring::with_key(std::string key_id, std::string_view public_key) const {
    auto key = parse_public_key(public_key);
    if (!key) return fail(std::move(key.error()));
    // Appends to a copy, so this ring is unchanged. If the id is already present, find keeps
    // returning the earlier key.
    Keyring ring = *this;
    ring.entries_.push_back({std::move(key_id), *key});
    return ring;
}

// The pointer refers into this ring, so it must not outlive it; null means an unknown id.
const KeyringEntry* Keyring::find(std::string_view key_id) const {
    for (const auto& e : entries_)
        if (e.key_id == key_id) return &e;
    return nullptr;
}

}  // namespace kelm::packages
