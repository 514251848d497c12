/*
 * Tests the choice of key path, the parsing of key files and the combined lookup for a running
 * instance. Key pairs are generated afresh and written to a temporary directory, and a loaded key
 * is compared with the pair it came from. Error checks compare the text up to the parser's own
 * reason, which is left open.
 */
#include "release/promotion/signing_key.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/signing_key.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::release::promotion {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged on any platform. The stream is a temporary, so the file is
// flushed and closed before the function returns, and an existing file is replaced.
void write_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(PromotionKeyPath, TrimsTheSettingAndKeepsAnAbsoluteOne) {
    struct Case {
        std::optional<std::string> key_file;
        const char* path;
    };
    // Unset, empty and blank settings all mean the default name. Joining with an absolute path
    // discards `/data`.
    const Case cases[] = {{std::nullopt, "/data/promotion.key"},
                          {"", "/data/promotion.key"},
                          {"  ", "/data/promotion.key"},
                          {" keys/src.key\t", "/data/keys/src.key"},
                          {"/etc/kelm/src.key", "/etc/kelm/src.key"}};
    for (const auto& c : cases) EXPECT_EQ(promotion_key_path("/data", c.key_file), fs::path(c.path));
}

TEST(LoadPromotionSigningKey, ReadsTextOrRawDocumentsAndNamesTheFault) {
    secrets::testing::TempDir dir;
    const auto pair = core::generate_key_pair().value();
    const auto der = core::pkcs8_v2_document(pair);
    const std::string raw(der.begin(), der.end());
    const std::string text = core::signing_key_file_text(pair);
    // The two sizes belong together: 83 bytes make 28 base64 groups of 4, or 112 characters, and
    // one more character ends the line.
    ASSERT_EQ(text.size(), 113u);
    ASSERT_EQ(raw.size(), 83u);

    struct Case {
        const char* name;
        std::string bytes;
        const char* error;  // null: loads `pair`
    };
    const Case cases[] = {
        {"base64 line", text, nullptr},
        {"base64 with blanks", "  " + text + "\r\n", nullptr},
        {"raw document", raw, nullptr},
        {"random text", "hello, this is not a key\n", "not a valid Ed25519 PKCS#8 key: "},
        {"empty", "", "not a valid Ed25519 PKCS#8 key: "},
    };
    // Each case overwrites the same file, so nothing but the contents changes between them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "promotion.key";
        write_bytes(path, c.bytes);
        auto key = load_promotion_signing_key(path);
        if (!c.error) {
            ASSERT_TRUE(key) << key.error().message;
            EXPECT_EQ(key->public_key, pair.public_key);
            EXPECT_EQ(key->seed, pair.seed);
            continue;
        }
        ASSERT_FALSE(key);
        EXPECT_TRUE(key.error().message.starts_with(path.string() + ": " + c.error)) << key.error().message;
    }

    // A missing file fails at reading, before any parsing, and so gets a different message from a
    // malformed one.
    auto missing = load_promotion_signing_key(dir / "absent.key");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "cannot read the signing key " + (dir / "absent.key").string() + ": No such file or directory");
}

TEST(InstanceSigningKey, MissingFileThenAKeyWithoutRestart) {
    secrets::testing::TempDir dir;
    // The `keys` directory does not exist yet either; that still counts as a missing key, and the
    // message shows the trimmed path.
    auto none = instance_signing_key(dir.path(), " keys/src.key ");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no signing key at " + (dir / "keys/src.key").string() +
                                        "; create one with `kelm-loom promotion keygen`");

    fs::create_directories(dir / "keys");
    const auto pair = core::generate_key_pair().value();
    write_bytes(dir / "keys/src.key", core::signing_key_file_text(pair));
    auto first = instance_signing_key(dir.path(), " keys/src.key ");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->public_key, pair.public_key);

    // Replaced while running: the next read has the new key.
    const auto next = core::generate_key_pair().value();
    // Same path, new contents: a key kept from the call above would fail the comparison.
    write_bytes(dir / "keys/src.key", core::signing_key_file_text(next));
    EXPECT_EQ(instance_signing_key(dir.path(), " keys/src.key ")->public_key, next.public_key);

    // The file exists, so the lookup passes and the failure comes from parsing, without the advice
    // to create a key.
    write_bytes(dir / "keys/src.key", "garbage");
    auto broken = instance_signing_key(dir.path(), " keys/src.key ");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find(": not a valid Ed25519 PKCS#8 key: "), std::string::npos);
}

}  // namespace
}  // namespace kelm::release::promotion
