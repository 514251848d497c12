/*
 * Runs the local secrets file through the provider set as the service uses it: values are written
 * with put(), then read back as `secret:` references. The tests cover lookups and their error
 * texts, the combinations of key and file, and the masking registry as a value is stored, replaced
 * and removed. Each test works in its own temporary directory.
 */
#include "secrets/local_secrets_file.hpp"

#include <gtest/gtest.h>

#include "secrets/secret_registry.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::secrets {
namespace {

using testing::local_set;
using testing::no_key_read_error;
using testing::outcome;
using testing::resolved;
using testing::TempDir;
using testing::test_key;

TEST(LocalSecretsResolution, ReferencesReadTheFile) {
    TempDir dir;
    auto writer = local_set(dir, test_key());
    ASSERT_TRUE(writer);
    LocalSecrets* local = local_secrets(*writer);
    ASSERT_NE(local, nullptr);
    ASSERT_TRUE(local->put("erp_token", "tok-erp-1234"));
    ASSERT_TRUE(local->put("plant/line-1.pw", "pw-line-1"));

    struct Case {
        std::string text;
        std::string expected;
    };
    // With only the local provider configured, the short and the `local:` forms reach the same
    // file. The not-found text repeats the reference as written, so the two missing cases differ
    // by that prefix.
    const std::vector<Case> cases = {
        {"secret:erp_token", "tok-erp-1234"},
        {"secret:local:plant/line-1.pw", "pw-line-1"},
        {"secret:missing", "error 404: secret 'missing' not found (looked in: local)"},
        {"secret:local:missing", "error 404: secret 'local:missing' not found (looked in: local)"},
    };
    // The set that wrote the values and a new one that has to read the file.
    auto reader = local_set(dir, test_key());
    ASSERT_TRUE(reader);
    for (const auto* set : {writer.get(), reader.get()}) {
        for (const auto& c : cases) EXPECT_EQ(resolved(*set, c.text), c.expected) << c.text;
    }
    // The loader's hook sees the same value.
    EXPECT_EQ(outcome(resolve_config_secret_ref(*reader, "secret:erp_token")), "tok-erp-1234");
}

// A missing file means an ordinary 404 with or without a key. Only a file that exists but cannot
// be opened for lack of a key gives a 500, so a locked store is not mistaken for an absent secret.
TEST(LocalSecretsResolution, KeyAndFileStates) {
    struct Case {
        std::string label;
        bool file_present;
        bool with_key;
        // A function rather than a string, because one error text contains the path of the
        // directory created inside the loop.
        std::function<std::string(const TempDir&)> expected;
    };
    const std::vector<Case> cases = {
        {"key, file", true, true, [](const TempDir&) { return std::string("tok-erp-1234"); }},
        {"key, no file", false, true,
         [](const TempDir&) { return std::string("error 404: secret 'erp_token' not found (looked in: local)"); }},
        {"no key, no file", false, false,
         [](const TempDir&) { return std::string("error 404: secret 'erp_token' not found (looked in: local)"); }},
        // The file cannot be read: the resolution ends with the store's error.
        {"no key, file", true, false, [](const TempDir& d) { return "error 500: " + no_key_read_error(d); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // The file is always written with a key, through a separate set that is gone before the
        // one under test is built.
        if (c.file_present) {
            auto writer = local_set(dir, test_key());
            ASSERT_TRUE(local_secrets(*writer)->put("erp_token", "tok-erp-1234"));
        }
        auto set = local_set(dir, c.with_key ? test_key() : nullptr);
        ASSERT_TRUE(set);
        EXPECT_EQ(local_secrets(*set)->writable(), c.with_key);
        EXPECT_EQ(resolved(*set, "secret:erp_token"), c.expected(dir));
    }
}

// Follows one name through its life: the first value is masked on put, dropped when replaced, and
// the second stays masked until removal.
TEST(LocalSecretsResolution, ValuesStayMaskedWhileStored) {
    TempDir dir;
    // The registrar start-up installs; put back afterwards even when a check fails.
    set_secret_registrar(&hold_secret_value);
    // Declared before `set`, so it is destroyed after it and the registrar is still in place while
    // the set goes away.
    struct Unset {
        ~Unset() { set_secret_registrar(nullptr); }
    } unset;
    auto set = local_set(dir, test_key());
    ASSERT_TRUE(set);
    LocalSecrets* local = local_secrets(*set);
    const std::string first = "first-masked-value-5e1c";
    const std::string second = "second-masked-value-5e1c";

    ASSERT_TRUE(local->put("masked", first));
    EXPECT_TRUE(secret_registry().contains(first));
    ASSERT_TRUE(local->put("masked", second));
    // Both values are registered under the holder "local:masked". Moving that holder to the second
    // value leaves the first with none, so it leaves the registry.
    EXPECT_FALSE(secret_registry().contains(first));
    EXPECT_TRUE(secret_registry().contains(second));
    EXPECT_EQ(resolved(*set, "secret:masked"), second);
    // Resolving registers the value it returns, and must not disturb the registration made by
    // put().
    EXPECT_TRUE(secret_registry().contains(second));
    ASSERT_EQ(local->remove("masked"), true);
    EXPECT_FALSE(secret_registry().contains(second));
}

}  // namespace
}  // namespace kelm::secrets
