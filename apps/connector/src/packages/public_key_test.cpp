/*
 * Checks that parse_public_key turns padded standard base64 of 32 raw bytes into a key and refuses
 * other text with an exact message. OpenSSL makes a fresh key on each run, so the accepting test
 * uses real Ed25519 keys. The refusing test derives its wrong texts from such a key and from two
 * arrays of the wrong length.
 */
#include "packages/public_key.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/base64.hpp"

namespace kelm::packages {
namespace {

std::vector<std::uint8_t> generated_public_key() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            &EVP_PKEY_free);
    EXPECT_TRUE(key);
    std::vector<std::uint8_t> raw(32);
    // `length` goes in as the room in the buffer and comes back as the bytes written, so the
    // resize below keeps just what OpenSSL filled in.
    std::size_t length = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length), 1);
    raw.resize(length);
    return raw;
}

TEST(ParsePublicKey, AcceptsPaddedStandardBase64) {
    const auto raw = generated_public_key();
    const std::string text = core::base64_encode(std::span<const std::uint8_t>(raw));
    for (const std::string& written : {text, " " + text + "\n"}) {
        auto key = parse_public_key(written);
        ASSERT_TRUE(key.has_value()) << key.error().message;
        EXPECT_TRUE(std::equal(key->begin(), key->end(), raw.begin()));
    }
}

TEST(ParsePublicKey, RefusesWithItsMessages) {
    std::vector<std::uint8_t> raw;
    // Draws again while both alphabets spell the key alike, as they do when its text has no '+' or
    // '/'. Without the loop the url-safe case below would sometimes be valid input and the test
    // would fail at random.
    do raw = generated_public_key();
    while (core::base64_encode(std::span<const std::uint8_t>(raw)) ==
           core::base64url_encode(std::span<const std::uint8_t>(raw), true));
    const std::string standard = core::base64_encode(std::span<const std::uint8_t>(raw));
    const std::vector<std::uint8_t> short_key(16, 1);
    const std::vector<std::uint8_t> pkcs8_length(44, 1);
    struct Case {
        std::string text;
        std::string_view message;
    };
    const Case cases[] = {
        {standard.substr(0, standard.size() - 1), "is not base64"},  // padding left out
        {core::base64url_encode(std::span<const std::uint8_t>(raw), true), "is not base64"},
        {"%%%%", "is not base64"},
        {core::base64_encode(std::span<const std::uint8_t>(short_key)),
         "must be a raw 32-byte Ed25519 key (got 16 bytes)"},
        {core::base64_encode(std::span<const std::uint8_t>(pkcs8_length)),
         "must be a raw 32-byte Ed25519 key (got 44 bytes)"},
        {"", "must be a raw 32-byte Ed25519 key (got 0 bytes)"},
    };
    for (const auto& c : cases) {
        auto key = parse_public_key(c.text);
        ASSERT_FALSE(key.has_value()) << c.text;
        EXPECT_EQ(key.error().message, c.message) << c.text;
    }
}

}  // namespace
}  // namespace kelm::packages
