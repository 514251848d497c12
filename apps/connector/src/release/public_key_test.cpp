#include "release/public_key.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/base64.hpp"

namespace kelm::release {
namespace {

// A fresh Ed25519 public key, raw, from OpenSSL.
std::vector<std::uint8_t> generated_public_key() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            &EVP_PKEY_free);
    EXPECT_TRUE(key);
    std::vector<std::uint8_t> raw(32);
    std::size_t length = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length), 1);
    raw.resize(length);
    return raw;
}

std::string unpadded(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

TEST(DecodePublicKey, AcceptsEveryBase64Spelling) {
    // Keys until one whose encodings differ between the alphabets, so the
    // URL-safe cases really use '-' or '_'.
    std::vector<std::uint8_t> raw;
    do raw = generated_public_key();
    while (core::base64_encode(std::span<const std::uint8_t>(raw)) ==
           core::base64url_encode(std::span<const std::uint8_t>(raw), true));

    const std::string standard = core::base64_encode(std::span<const std::uint8_t>(raw));
    const std::string url_safe = core::base64url_encode(std::span<const std::uint8_t>(raw), true);
    for (const std::string& text :
         {standard, unpadded(standard), url_safe, unpadded(url_safe), "  " + standard + "\n", "\t" + url_safe + " "}) {
        auto key = decode_public_key(text);
        ASSERT_TRUE(key.has_value()) << text << ": " << key.error().message;
        EXPECT_TRUE(std::equal(key->begin(), key->end(), raw.begin())) << text;
    }
}

TEST(DecodePublicKey, RefusesWithItsMessages) {
    const std::vector<std::uint8_t> short_key(31, 7);
    const std::vector<std::uint8_t> long_key(33, 7);
    const std::string standard = core::base64_encode(std::span<const std::uint8_t>(generated_public_key()));
    struct Case {
        std::string text;
        std::string_view message;
    };
    const Case cases[] = {
        {"", "expected 32 bytes, got 0"},
        {core::base64_encode(std::span<const std::uint8_t>(short_key)), "expected 32 bytes, got 31"},
        {core::base64_encode(std::span<const std::uint8_t>(long_key)), "expected 32 bytes, got 33"},
        {"not base64!", "not valid base64"},
        {standard.substr(0, 10) + " " + standard.substr(10), "not valid base64"},
        {standard + "=", "not valid base64"},
        {"A", "not valid base64"},
    };
    for (const auto& c : cases) {
        auto key = decode_public_key(c.text);
        ASSERT_FALSE(key.has_value()) << c.text;
        EXPECT_EQ(key.error().message, c.message) << c.text;
    }
}

}  // namespace
}  // namespace kelm::release
