/*
 * Table-driven tests for the reference parser, its printed form and cache key, the whole-text
 * placeholder check and the search for references in longer texts. They mark where the last two
 * differ: the check parses what it finds, and the search only cuts it out.
 */
#include "secrets/secret_ref.hpp"

#include <gtest/gtest.h>

namespace kelm::secrets {
namespace {

TEST(SecretRefParse, Grammar) {
    using K = SecretProviderKind;
    // An empty `want` means the text must be rejected; `display` is then not looked at.
    struct Case {
        std::string text;
        std::optional<SecretRef> want;
        std::string display;
    };
    // The longest name allowed; the table also tries it with one more byte, which must fail.
    const std::string name128(128, 'n');
    const Case cases[] = {
        {"secret:erp_token", SecretRef{"erp_token", {}, {}}, "secret 'erp_token'"},
        {"secret:local:erp_token", SecretRef{"erp_token", {}, K::local}, "secret 'local:erp_token'"},
        {"secret:vault:erp/netsuite#token", SecretRef{"erp/netsuite", "token", K::vault},
         "secret 'vault:erp/netsuite#token'"},
        {"secret:app#token", SecretRef{"app", "token", {}}, "secret 'app#token'"},
        {"secret:locale", SecretRef{"locale", {}, {}}, "secret 'locale'"},
        {"secret:local", SecretRef{"local", {}, {}}, "secret 'local'"},
        {"secret:vault:erp#password", SecretRef{"erp", "password", K::vault}, "secret 'vault:erp#password'"},
        {"secret:name  ", SecretRef{"name", {}, {}}, "secret 'name'"},
        {"\n secret:vault:a//b/ \t", SecretRef{"a//b/", {}, K::vault}, "secret 'vault:a//b/'"},
        {"secret:vault:x#a/../b.c-d_e", SecretRef{"x", "a/../b.c-d_e", K::vault}, "secret 'vault:x#a/../b.c-d_e'"},
        {"secret:Vault:x", std::nullopt, ""},  // ':' is not a name character
        {"secret:" + name128, SecretRef{name128, {}, {}}, "secret '" + name128 + "'"},
        {"secret:vault:kv/app#", std::nullopt, ""},
        {"secret:local:app#k", std::nullopt, ""},
        {"secret:/abs", std::nullopt, ""},
        {"secret:a..b", std::nullopt, ""},
        {"secret:", std::nullopt, ""},
        {"secret:local:", std::nullopt, ""},
        {"secret:vault:", std::nullopt, ""},
        {"secret:" + name128 + "n", std::nullopt, ""},
        {"secret:a b", std::nullopt, ""},
        {"secret:caf\xC3\xA9", std::nullopt, ""},
        {"secret:a#k#l", std::nullopt, ""},
        {"secret:a#k y", std::nullopt, ""},
        {"secrets:a", std::nullopt, ""},
        {"SECRET:a", std::nullopt, ""},
        {"Secret:db", std::nullopt, ""},
        {"secret:erp#", std::nullopt, ""},
        {"secret:vault:erp#pass word", std::nullopt, ""},
        {"env:a", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto got = SecretRef::parse(c.text);
        // Rejected texts stop here, because the checks below dereference the result.
        if (!c.want) {
            EXPECT_FALSE(got) << c.text;
            continue;
        }
        // ASSERT rather than EXPECT: a failure leaves the test before the empty optional is
        // dereferenced.
        ASSERT_TRUE(got) << c.text;
        // Equality covers the provider too, so an unset provider and an explicit local one count
        // as different references.
        EXPECT_EQ(*got, *c.want) << c.text;
        EXPECT_EQ(got->display(), c.display);
    }
}

// "secret:x" and "secret:vault:x" give the same cache key, so the key alone does not tell which
// provider was named.
TEST(SecretRefParse, CacheKeyLeavesTheProviderOut) {
    EXPECT_EQ(SecretRef::parse("secret:x")->cache_key(), "x");
    EXPECT_EQ(SecretRef::parse("secret:vault:x")->cache_key(), "x");
    EXPECT_EQ(SecretRef::parse("secret:vault:x#k")->cache_key(), "x#k");
    EXPECT_EQ(SecretRef::parse("secret:x#k")->cache_key(), "x#k");
}

// A setting that must name a secret: exactly one placeholder, nothing around it.
TEST(IsSecretPlaceholder, WholeTextIsOneSecretReference) {
    struct Case {
        std::string_view text;
        bool want;
    };
    // White space just inside the braces passes because the parser trims its input again. Two
    // placeholders in one text fail: the inside is then "secret:db} ${secret:db", and "}" is not a
    // name character.
    const Case cases[] = {
        {"${secret:db}", true},
        {"  ${secret:db}\n", true},
        {"${ secret:vault:erp#password }", true},
        {"${secret:local}", true},
        {"x${secret:db}", false},
        {"${secret:db}x", false},
        {"${secret:db} ${secret:db}", false},
        {"${secret:local:erp#password}", false},
        {"${Secret:db}", false},
        {"${SFTP_PASSWORD}", false},
        {"${var:db}", false},
        {"${}", false},
        {"${", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_secret_placeholder(c.text), c.want) << c.text;
}

TEST(SecretRefsIn, FindsEveryReferenceText) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
    };
    // The opening must be exactly "${secret:", so "${ secret:a}" yields nothing here although the
    // placeholder check trims such a space. In "$${secret:x}}" the opening is found at index 1,
    // the text runs from index 3 to the first "}" at index 11, and the last brace is left over. A
    // nested opening is swallowed, since the text runs on to the first "}".
    const Case cases[] = {
        {"plain text", {}},
        {"${secret:a}", {"secret:a"}},
        {"${secret:a} and ${secret:a}", {"secret:a", "secret:a"}},
        {"Bearer ${secret:vault:erp#token}/${HOME}/${secret:local:b}", {"secret:vault:erp#token", "secret:local:b"}},
        {"${secret:a without close", {}},
        {"${secret:a ${secret:b}", {"secret:a ${secret:b"}},
        {"${secret:multi\nline}", {"secret:multi\nline"}},
        {"${secret:}", {"secret:"}},
        {"${ secret:a}", {}},
        {"$${secret:x}}", {"secret:x"}},
    };
    // Comparing whole vectors checks order and duplicates as well as the texts.
    for (const auto& c : cases) EXPECT_EQ(secret_refs_in(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kelm::secrets
