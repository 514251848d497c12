/*
 * Checks how policy and mode words are normalised, parsed and written back. The first three tests
 * run tables of inputs with their expected results, and the last takes each enum value to its word
 * and back. Parsing normalises its input first, so a fault in normalising can also fail the
 * parsing tests.
 */
#include "sources/opcua/security_words.hpp"

#include <gtest/gtest.h>

namespace kelm::sources::opcua {
namespace {

// Blanks and separators vanish wherever they stand, so a text made of nothing else, such as "- _
// -", comes out empty.
TEST(SecurityWords, NormalisingDropsBlanksDashesUnderscoresAndFoldsAscii) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Basic256Sha256", "basic256sha256"},
        {"basic-256-sha-256", "basic256sha256"},
        {" Aes128_Sha256_RsaOaep\t", "aes128sha256rsaoaep"},
        {"Sign And\nEncrypt", "signandencrypt"},
        {"SIGN\u00A0AND\u3000ENCRYPT", "signandencrypt"},  // Unicode blanks
        {"", ""},
        {"- _ -", ""},
        {"\u00C4ES", "\u00C4es"},  // only ASCII letters fold
        {"a.b", "a.b"},
        // A stray lead byte does not swallow the "-" after it.
        {"x\xE2-y", "x\xE2y"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_security_word(in), out) << in;
}

TEST(SecurityWords, PoliciesByAnySpelling) {
    // The whole normalised word has to match: "Basic256Sha" stops short of an entry and
    // "Basic256Sha2566" runs past it, so both give none. The policy URI gives none too, because
    // its ":", "/", "." and "#" survive normalising.
    const std::pair<std::string_view, std::optional<SecurityPolicy>> cases[] = {
        {"None", SecurityPolicy::none},
        {"Basic128Rsa15", SecurityPolicy::basic128rsa15},
        {"basic256", SecurityPolicy::basic256},
        {"Basic256Sha256", SecurityPolicy::basic256sha256},
        {"basic-256-sha-256", SecurityPolicy::basic256sha256},
        {"Aes128-Sha256-RsaOaep", SecurityPolicy::aes128sha256rsaoaep},
        {"AES256_SHA256_RSAPSS", SecurityPolicy::aes256sha256rsapss},
        {"", std::nullopt},
        {"Basic256Sha", std::nullopt},
        {"Basic256Sha2566", std::nullopt},
        {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(parse_security_policy(in), out) << in;
}

TEST(SecurityWords, ModesByAnySpelling) {
    // Dropping separators does not make parts of a word optional: "SignEncrypt" lacks the "and"
    // and matches no entry.
    const std::pair<std::string_view, std::optional<SecurityMode>> cases[] = {
        {"none", SecurityMode::none},
        {"Sign", SecurityMode::sign},
        {"SignAndEncrypt", SecurityMode::sign_and_encrypt},
        {"sign_and_encrypt", SecurityMode::sign_and_encrypt},
        {"", std::nullopt},
        {"encrypt", std::nullopt},
        {"SignEncrypt", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(parse_security_mode(in), out) << in;
}

// Parsing compares normalised input with the stored spelling as it stands, so a spelling with a
// capital or a dash could never be matched.
TEST(SecurityWords, WordsAreTheNormalisedSpellingsAndParseBack) {
    for (auto p :
         {SecurityPolicy::none, SecurityPolicy::basic128rsa15, SecurityPolicy::basic256, SecurityPolicy::basic256sha256,
          SecurityPolicy::aes128sha256rsaoaep, SecurityPolicy::aes256sha256rsapss}) {
        const auto w = security_policy_word(p);
        EXPECT_EQ(normalize_security_word(w), w);
        EXPECT_EQ(parse_security_policy(w), p) << w;
    }
    for (auto m : {SecurityMode::none, SecurityMode::sign, SecurityMode::sign_and_encrypt}) {
        const auto w = security_mode_word(m);
        EXPECT_EQ(normalize_security_word(w), w);
        EXPECT_EQ(parse_security_mode(w), m) << w;
    }
    EXPECT_EQ(security_mode_word(SecurityMode::sign_and_encrypt), "signandencrypt");
}

}  // namespace
}  // namespace kelm::sources::opcua
