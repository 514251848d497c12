#include "flow/dedupe_store/dedupe_key.hpp"

#include "core/hash.hpp"
#include "core/text.hpp"
#include "secrets/master_key.hpp"

namespace kelm::pipeline::dedupe_store {

std::string hash_dedupe_key(const secrets::MasterKey* master_key, std::string_view key_text) {
    if (master_key != nullptr) {
        std::string message;
        message.reserve(kDedupeDigestLabel.size() + 1 + key_text.size());
        message.append(kDedupeDigestLabel);
        message.push_back('\0');
        message.append(key_text);
        const auto digest = master_key->keyed_digest(message);
        return std::string(kKeyedDigestPrefix) + core::hex_encode(std::span<const std::uint8_t>(digest));
    }
    // A clear key must never read as a stored digest. One that passes for a keyed digest makes a start without
    // a master key refuse the file; one that passes for the hashed form of a long key would mark that key as
    // seen before its record came. Such texts take the hashed form themselves (the file's checks read both
    // prefixes in any ASCII case).
    const auto begins = [key_text](std::string_view prefix) {
        return core::eq_ignore_ascii_case(key_text.substr(0, prefix.size()), prefix);
    };
    const bool reads_as_digest = begins(kKeyedDigestPrefix) || begins(kSha256KeyPrefix);
    if (key_text.size() <= kMaxClearDedupeKeyBytes && !reads_as_digest) return std::string(key_text);
    return std::string(kSha256KeyPrefix) + core::sha256_hex(key_text);
}

std::string preview_dedupe_key(std::string_view key_text) {
    return core::first_chars_or_ellipsis(key_text, 120);
}

}  // namespace kelm::pipeline::dedupe_store
