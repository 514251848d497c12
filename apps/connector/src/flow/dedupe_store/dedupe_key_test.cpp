#include "flow/dedupe_store/dedupe_key.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::dedupe_store {
namespace {

std::string keyed(const secrets::MasterKey& key, std::string_view text) {
    std::string message = "kelm-loom dedupe key";
    message.push_back('\0');
    message.append(text);
    const auto digest = key.keyed_digest(message);
    return "h1:" + core::hex_encode(std::span<const std::uint8_t>(digest));
}

TEST(HashDedupeKey, ClearUpTo256BytesThenSha256WithoutAMasterKey) {
    const std::string k256(256, 'k');
    const std::string k257(257, 'k');
    const std::string h256 = "h1:" + std::string(253, 'k');
    const std::string digest_like = "h1:" + std::string(64, 'a');
    const auto sha = [](const std::string& text) { return "sha256:" + core::sha256_hex(text); };
    struct Case {
        std::string text, stored;
    };
    const Case cases[] = {
        {"order-17", "order-17"},
        {"", ""},
        {k256, k256},
        {k257, sha(k257)},
        // A sender's key that begins like a keyed digest (in any ASCII case, as the file's check reads it)
        // is never stored in clear, or the next start without a master key would refuse the file.
        {"h1:x", sha("h1:x")},
        {"H1:x", sha("H1:x")},
        {"h1:", sha("h1:")},
        {digest_like, sha(digest_like)},
        {h256, sha(h256)},
        // Nor like the hashed form of a long key, or it would mark that key as seen before its record came.
        {sha(k257), sha(sha(k257))},
        {"SHA256:x", sha("SHA256:x")},
        {"sha256:", sha("sha256:")},
        // Near misses stay in clear.
        {"h1", "h1"},
        {"h1;x", "h1;x"},
        {"xh1:x", "xh1:x"},
        {"sha256x", "sha256x"},
        {"sha25:x", "sha25:x"},
    };
    for (const auto& c : cases) EXPECT_EQ(hash_dedupe_key(nullptr, c.text), c.stored) << c.text.size();
    EXPECT_EQ(hash_dedupe_key(nullptr, k257).size(), 7u + 64u);
    EXPECT_NE(hash_dedupe_key(nullptr, sha(k257)), hash_dedupe_key(nullptr, k257));
}

TEST(HashDedupeKey, KeyedDigestUnderAMasterKeyWhateverTheLength) {
    const auto key = secrets::testing::test_key();
    for (const std::string& text : {std::string("order-17"), std::string(""), std::string(300, 'k')}) {
        const auto stored = hash_dedupe_key(key.get(), text);
        EXPECT_EQ(stored, keyed(*key, text));
        ASSERT_EQ(stored.size(), 3u + 64u);
        EXPECT_EQ(stored.find_first_not_of("0123456789abcdef", 3), std::string::npos) << stored;
    }
    // The same secret gives the same digests after a restart; another does not.
    EXPECT_EQ(hash_dedupe_key(secrets::testing::key_from("correct horse battery staple").get(), "order-17"),
              hash_dedupe_key(key.get(), "order-17"));
    EXPECT_NE(hash_dedupe_key(secrets::testing::key_from("another master key of ours").get(), "order-17"),
              hash_dedupe_key(key.get(), "order-17"));
    EXPECT_NE(hash_dedupe_key(key.get(), "order-17"), hash_dedupe_key(key.get(), "order-18"));
}

TEST(PreviewDedupeKey, First120CharactersThenAnEllipsis) {
    const std::string a120(120, 'a');
    struct Case {
        std::string text, preview;
    };
    const Case cases[] = {
        {std::string(130, 'a'), a120 + "\u2026"},
        {a120, a120},
        {"short", "short"},
        // Characters, not bytes: 121 two-byte characters keep 120 of them.
        {[] {
             std::string s;
             for (int i = 0; i < 121; ++i) s += "\u00e9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 120; ++i) s += "\u00e9";
             return s + "\u2026";
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(preview_dedupe_key(c.text), c.preview) << c.text.size();
}

}  // namespace
}  // namespace kelm::pipeline::dedupe_store
