// The forms in which dedupe keys are stored, and how a key is shown in a
// message. A key text never reaches `dedupe.db` in clear while a master key
// is set: it is stored as a keyed digest that reveals nothing of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm::secrets {
class MasterKey;
}

namespace kelm::pipeline::dedupe_store {

// What the keyed digests of dedupe keys are computed over, before a zero
// byte and the key text. Changing it makes every stored digest miss.
inline constexpr std::string_view kDedupeDigestLabel = "kelm-loom dedupe key";
// Longer key texts are stored as their SHA-256 when there is no master key.
inline constexpr std::size_t kMaxClearDedupeKeyBytes = 256;
// Stored keys that begin so are keyed digests.
inline constexpr std::string_view kKeyedDigestPrefix = "h1:";
inline constexpr std::string_view kSha256KeyPrefix = "sha256:";

// The stored form of a rendered key: with a master key "h1:" and the
// lower-case hex HMAC-SHA-256 under its digest key of the label, a zero byte
// and the text; without one the text itself up to 256 bytes, else "sha256:"
// and the lower-case hex SHA-256 of the text. A text that begins with "h1:"
// or "sha256:" in any ASCII case also takes the "sha256:" form, so that no
// clear key passes for a digest.
std::string hash_dedupe_key(const secrets::MasterKey* master_key, std::string_view key_text);

// The first 120 characters of the text, "…" after them when it is longer.
std::string preview_dedupe_key(std::string_view key_text);

}  // namespace kelm::pipeline::dedupe_store
