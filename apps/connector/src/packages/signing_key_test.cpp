/*
 * Builds a PKCS#8 document from a fresh Ed25519 key pair, breaks a copy in one way per case and
 * checks that core::parse_signing_key refuses it with a message ending in the matching reason. The
 * edits work on byte offsets, so they depend on the layout that core::pkcs8_v2_document writes.
 */
#include "core/signing_key.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace kelm::packages {
namespace {

TEST(ParseSigningKey, RefusesBrokenDocuments) {
    const core::KeyPair pair = core::generate_key_pair().value();
    const core::KeyPair other = core::generate_key_pair().value();
    auto doc = core::pkcs8_v2_document(pair);
    const auto as_text = [](const std::vector<std::uint8_t>& d) { return std::string(d.begin(), d.end()); };
    struct Case {
        std::string bytes;
        const char* reason;
    };
    auto mismatched = doc;
    // The public key fills the last 32 bytes, so the encoding stays well formed but no longer
    // matches the private key.
    std::copy(other.public_key.begin(), other.public_key.end(), mismatched.end() - 32);
    auto v3 = doc;
    // Offset 4 holds the version, counted from zero: 1 is v2, 2 would be v3.
    v3[4] = 2;
    auto rsa = doc;
    rsa[11] = 0x71;
    auto v1_with_public = doc;
    v1_with_public[4] = 0;
    auto truncated = doc;
    // The outer length now promises one byte more than is there.
    truncated.pop_back();
    const Case cases[] = {
        {as_text(mismatched), "inconsistent components"},
        {as_text(v3), "unsupported version"},
        {as_text(rsa), "wrong algorithm"},
        {as_text(v1_with_public), "unsupported version"},
        {as_text(truncated), "malformed encoding"},
        {"not a key", "malformed encoding"},
        {"", "malformed encoding"},
    };
    for (const auto& c : cases) {
        auto r = core::parse_signing_key(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.reason;
        EXPECT_EQ(r.error().message, std::string("not a valid Ed25519 PKCS#8 key: ") + c.reason);
    }
    // The same broken document as base64 text fails the same way.
    auto text = core::parse_signing_key(core::base64_encode(std::span<const std::uint8_t>(mismatched)) + "\n");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "not a valid Ed25519 PKCS#8 key: inconsistent components");
}

}  // namespace
}  // namespace kelm::packages
