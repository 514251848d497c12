/*
 * Checks the digest, hex and comparison functions against fixed tables, with digests compared as
 * hex text so that a failure prints readable values. Each SHA-256 input goes through the text
 * overload, the hex helper and the byte-span overload, which must agree. The tests share no state,
 * so their order does not matter.
 */
#include "core/hash.hpp"

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

TEST(Sha256, KnownDigests) {
    // The third input is 56 bytes: with the padding byte and the 8-byte length it needs 65, so the
    // padding spills into a second 64-byte block.
    const struct {
        std::string in;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.in), c.hex);
        const auto digest = sha256(c.in);
        EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(digest)), c.hex);
        // A string of `char` does not convert to a span of bytes, so the span overload is reached
        // only through this cast.
        const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
        EXPECT_EQ(sha256(raw), digest);
    }
}

// Published vectors: RFC 4231 cases 1, 2 and 6 (a key longer than the block
// is hashed first), and the empty key over the empty message.
TEST(HmacSha256, PublishedVectors) {
    const struct {
        std::string key;
        std::string message;
        const char* hex;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The text overload casts both views and forwards to the span overload, so one call runs
        // both.
        const auto digest = hmac_sha256(std::string_view(c.key), std::string_view(c.message));
        EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(digest)), c.hex);
    }
}

TEST(HexEncode, LowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(hex_encode(std::string_view("")), "");
    // The explicit length matters: the literal begins with a NUL, and a view made from the pointer
    // alone would be empty.
    EXPECT_EQ(hex_encode(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
    // For "token" and "token " the lengths alone decide (5 ^ 6 is 3, not 0). The NUL cases show
    // that comparison goes on past a zero byte.
    const struct {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"token", "token", true},
        {"token", "tokeN", false},
        {"token", "token ", false},
        {"", "x", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace kelm::core
