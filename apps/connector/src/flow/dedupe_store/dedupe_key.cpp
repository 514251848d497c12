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
    // A clear key must never read as a keyed digest: opening the file without a master key would refuse it.
    // Such texts take the hashed form of long keys, which that check leaves alone.
    const bool reads_as_digest =
        core::eq_ignore_ascii_case(key_text.substr(0, kKeyedDigestPrefix.size()), kKeyedDigestPrefix);
    if (key_text.size() <= kMaxClearDedupeKeyBytes && !reads_as_digest) return std::string(key_text);
    return std::string(kSha256KeyPrefix) + core::sha256_hex(key_text);
}

std::string preview_dedupe_key(std::string_view key_text) {
    return core::first_chars_or_ellipsis(key_text, 120);
}

}  // namespace kelm::pipeline::dedupe_store
