#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(Base64Encode, AlphabetsAndPadding) {
    const struct {
        std::string bytes;
        const char* standard;
        const char* url_padded;
        const char* url;
    } cases[] = {
        {"", "", "", ""},
        {"f", "Zg==", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
        {"\xfb\xf0", "+/A=", "-_A=", "-_A"},
        {std::string("\0\0\0", 3), "AAAA", "AAAA", "AAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64url_encode(c.bytes, true), c.url_padded);
        EXPECT_EQ(base64url_encode(c.bytes), c.url);
        const std::vector<std::uint8_t> raw(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(raw)), c.standard);
        EXPECT_EQ(base64url_encode(std::span<const std::uint8_t>(raw)), c.url);
    }
}

TEST(Base64Decode, AcceptsEitherAlphabetPaddedOrNot) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zg", "f"},
        {"Zm8=", "fo"},
        {"Zm8", "fo"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        {"-_-_", "\xfb\xff\xbf"},
        {"-_A=", "\xfb\xf0"},
        {"+/A", "\xfb\xf0"},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
        EXPECT_EQ(as_text(*r), c.bytes) << c.text;
    }
}

struct Refused {
    const char* text;
    const char* reason;
};

TEST(Base64Decode, RefusesMalformedText) {
    const Refused cases[] = {
        {"Zm9v YmFy", "invalid base64 character at offset 4"},
        {"Zm9v\n", "invalid base64 character at offset 4"},
        {" Zm9v", "invalid base64 character at offset 0"},
        {"Zm9*", "invalid base64 character at offset 3"},
        {"Zg==Zg==", "invalid base64 character at offset 2"},
        {"Z=g=", "invalid base64 character at offset 1"},
        // One text, one alphabet.
        {"+_AA", "invalid base64 character at offset 1"},
        {"AA-A/AAA", "invalid base64 character at offset 4"},
        {"Z", "invalid base64 length"},
        {"Zm9vY", "invalid base64 length"},
        {"Zg=", "invalid base64 length"},
        {"Zm9=Z", "invalid base64 character at offset 3"},
        {"Zg===", "invalid base64 length"},
        {"Z===", "invalid base64 length"},
        {"Zm9v====", "invalid base64 length"},
        {"Zm9v==", "invalid base64 length"},
        {"==", "invalid base64 length"},
        {"Zh==", "non-zero trailing bits"},
        {"Zh", "non-zero trailing bits"},
        {"Zm9=", "non-zero trailing bits"},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.reason) << c.text;
    }
}

TEST(Base64DecodeUnpadded, StrictPerAlphabet) {
    const struct {
        const char* text;
        Base64Alphabet alphabet;
        const char* bytes;   // when accepted
        const char* reason;  // when refused
    } cases[] = {
        {"Zm9vYmFy", Base64Alphabet::url_safe, "foobar", nullptr},
        {"Zm8", Base64Alphabet::standard, "fo", nullptr},
        {"-_-_", Base64Alphabet::url_safe, "\xfb\xff\xbf", nullptr},
        {"+/+/", Base64Alphabet::standard, "\xfb\xff\xbf", nullptr},
        {"", Base64Alphabet::url_safe, "", nullptr},
        {"+/+/", Base64Alphabet::url_safe, nullptr, "invalid base64 character at offset 0"},
        {"-_-_", Base64Alphabet::standard, nullptr, "invalid base64 character at offset 0"},
        {"Zm8=", Base64Alphabet::standard, nullptr, "invalid base64 character at offset 3"},
        {"Zg==", Base64Alphabet::url_safe, nullptr, "invalid base64 character at offset 2"},
        {"Zm9v\n", Base64Alphabet::url_safe, nullptr, "invalid base64 character at offset 4"},
        {"Zm9vY", Base64Alphabet::url_safe, nullptr, "invalid base64 length"},
        {"Zm9", Base64Alphabet::url_safe, nullptr, "non-zero trailing bits"},
        {"Zh", Base64Alphabet::url_safe, nullptr, "non-zero trailing bits"},
    };
    for (const auto& c : cases) {
        auto r = base64_decode_unpadded(c.text, c.alphabet);
        if (c.bytes != nullptr) {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
            EXPECT_EQ(as_text(*r), c.bytes) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message, c.reason) << c.text;
        }
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::size_t len = 0; len <= all.size(); len += 37) {
        const std::string bytes = all.substr(0, len);
        for (const auto& text : {base64_encode(bytes), base64url_encode(bytes), base64url_encode(bytes, true)}) {
            auto r = base64_decode(text);
            ASSERT_TRUE(r.has_value()) << text;
            EXPECT_EQ(as_text(*r), bytes);
        }
        auto strict = base64_decode_unpadded(base64url_encode(bytes), Base64Alphabet::url_safe);
        ASSERT_TRUE(strict.has_value());
        EXPECT_EQ(as_text(*strict), bytes);
    }
}

}  // namespace
}  // namespace kelm::core
