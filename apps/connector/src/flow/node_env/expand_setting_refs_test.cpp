// Expanding the references of one outbound setting: secrets, instance
// variables and allowlisted environment variables, every refusal in its
// own words, the first failure winning and the result trimmed.
#include "flow/node_env/expand_setting_refs.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "flow/node_env/node_env_test_support.hpp"

namespace kelm::pipeline::node_env {
namespace {

using testing_support::env_with;
using testing_support::table_providers;
using testing_support::Texts;

// Appears word for word in the expected messages below, so changing it means changing them too.
const char* const kContext = "imap host";

// Gives each test a fresh environment with all three sources filled: a secret table, an
// instance-variable map and real process variables. Tests may therefore clear or replace parts of
// `env_` without affecting one another.
class ExpandSettingRefs : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KELM_TEST_HOST", "mail.example", 1);
        ::setenv("KELM_TEST_BLANK", "   ", 1);
        ::setenv("KELM_TEST_PADDED", "  pad  ", 1);
        ::unsetenv("KELM_TEST_UNSET");
        ::setenv("KELM_TEST_BAD_UTF8", "\xff\xfe", 1);
        // Shared with the table store, which appends each name it is asked for, so a test can see
        // which lookups really happened.
        asked_ = std::make_shared<Texts>();
        // The pattern admits names beginning with "imap_"; a reference to `other` is thus stopped
        // by the allowlist and not by a missing table entry.
        env_ = env_with({"secret:imap_*"},
                        table_providers({{"imap_pass", "s3cret"}, {"imap_blank", "  "}, {"imap_broken", "!"}}, asked_));
        // The unset, blank and badly encoded variables are listed on purpose: otherwise the
        // allowlist check would refuse them first and the value checks would not be reached.
        env_->env_names = {"KELM_TEST_HOST", "KELM_TEST_BLANK", "KELM_TEST_PADDED", "KELM_TEST_UNSET",
                           "KELM_TEST_BAD_UTF8"};
        std::map<std::string, std::string> vars{{"SITE", "leeds"}, {"EMPTY", " "}};
        // The map is captured by value because the local one ends with SetUp while the lookup
        // lives on in `env_`.
        env_->vars = [vars](std::string_view name) -> std::optional<std::string> {
            const auto it = vars.find(std::string(name));
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }

    // Folds both outcomes into one string, "=" before a value and "!" before a message, so a table
    // row can state either and a success cannot pass for a failure with the same text.
    std::string expand(std::string_view text) {
        auto out = expand_setting_refs(text, *env_, kContext);
        return out ? "=" + *out : "!" + out.error().message;
    }

    std::shared_ptr<Texts> asked_;
    std::shared_ptr<HttpEnv> env_;
};

TEST_F(ExpandSettingRefs, ExpandsEachFormAndTrimsTheWhole) {
    struct Case {
        const char* text;
        const char* out;
    };
    // The unclosed row keeps its `${` because the scan stops without finding a brace. In the "$$"
    // row the match starts at the second dollar sign, so the first is copied as ordinary text.
    const Case cases[] = {
        {"  plain text  ", "=plain text"},
        {"", "="},
        {"imap://${KELM_TEST_HOST}:993", "=imap://mail.example:993"},
        {"${secret:imap_pass}", "=s3cret"},
        {"${ secret:imap_pass }", "=s3cret"},  // blanks around a secret or variable reference are ignored
        {"${var:SITE}-box", "=leeds-box"},
        {"${ var:SITE }", "=leeds"},
        {"a${KELM_TEST_PADDED}b", "=a  pad  b"},  // inside a longer text the value is kept as it is
        {"${KELM_TEST_PADDED}", "=pad"},          // the whole result is trimmed
        {"$${KELM_TEST_HOST}", "=$mail.example"},
        {"${KELM_TEST_HOST", "=${KELM_TEST_HOST"},  // no closing brace: no reference
        {"{$}", "={$}"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.text), c.out) << c.text;
}

TEST_F(ExpandSettingRefs, RefusesInItsOwnWords) {
    // The refused inner text and its closing brace are added per row, which also shows that blanks
    // and letter case are echoed unchanged.
    const std::string only = "!imap host may only reference environment variables or secrets, got ${";
    struct Case {
        const char* text;
        std::string out;
    };
    // Rows follow the order of the checks: form, then allowlist, then value. `${PATH}` is well
    // formed but unlisted, so it fails at the second step whatever the process holds. In the
    // nested row the inner text is `a${KELM_TEST_HOST`, and the last brace would be plain text had
    // the reference succeeded.
    const Case cases[] = {
        {"${}", only + "}"},
        {"${ KELM_TEST_HOST }", only + " KELM_TEST_HOST }"},
        {"${kelm_test_host}", only + "kelm_test_host}"},
        {"${Secret:imap_pass}", only + "Secret:imap_pass}"},
        {"${a${KELM_TEST_HOST}}", only + "a${KELM_TEST_HOST}"},  // no nesting: the first brace closes
        {"${PATH}",
         "!environment variable ${PATH} used by imap host is not allowed (add it to "
         "transform.executor.http_env_allowlist)"},
        {"${KELM_TEST_UNSET}", "!environment variable ${KELM_TEST_UNSET} used by imap host is not set"},
        {"${KELM_TEST_BLANK}", "!environment variable ${KELM_TEST_BLANK} used by imap host is not set"},
        {"${KELM_TEST_BAD_UTF8}", "!environment variable ${KELM_TEST_BAD_UTF8} used by imap host is not set"},
        {"${secret:imap_blank}", "!secret ${secret:imap_blank} used by imap host is empty"},
        {"${var:EMPTY}", "!variable ${var:EMPTY} used by imap host is empty"},
        {"${var:NOPE}", "!variable ${var:NOPE} used by imap host is not defined in this environment"},
        {"${secret:other}",
         "!secret 'other' used by imap host is not allowed (add `secret:other` to "
         "transform.executor.http_env_allowlist)"},
        {"${secret:}", "!'${secret:}' is not a valid secret reference (use ${secret:name})"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.text), c.out) << c.text;
}

TEST_F(ExpandSettingRefs, ReportsTheFirstFailureButStillLooksUpTheRest) {
    EXPECT_EQ(expand("${PATH} ${secret:imap_pass}"),
              "!environment variable ${PATH} used by imap host is not allowed (add it to "
              "transform.executor.http_env_allowlist)");
    // The secret comes after the failing reference, so its name is recorded only if the scan
    // carried on past the failure.
    EXPECT_EQ(*asked_, Texts{"imap_pass"});
    // No message carries a resolved value.
    EXPECT_EQ(expand("${secret:imap_pass}${KELM_TEST_UNSET}").find("s3cret"), std::string::npos);
}

TEST_F(ExpandSettingRefs, EmptyAllowlistRefusesEnvironmentAndSecretsButNotVariables) {
    // Clearing both lists leaves the stores in place, so the refusals come from the lists alone.
    // Variables have no list to pass, which is why `SITE` still resolves.
    env_->env_names.clear();
    env_->secret_allowlist.clear();
    EXPECT_EQ(expand("${KELM_TEST_HOST}"),
              "!environment variable ${KELM_TEST_HOST} used by imap host is not allowed (add it to "
              "transform.executor.http_env_allowlist)");
    EXPECT_EQ(expand("${secret:imap_pass}"),
              "!secret 'imap_pass' used by imap host is not allowed (add `secret:imap_pass` to "
              "transform.executor.http_env_allowlist)");
    EXPECT_EQ(expand("${var:SITE}"), "=leeds");
}

TEST_F(ExpandSettingRefs, WithoutStoresSecretsAndVariablesAreNotConfigured) {
    // With these null the lookups fall back to the process-wide stores, so the expected messages
    // hold only while this test process has installed none.
    env_->secrets = nullptr;
    env_->vars = nullptr;
    EXPECT_EQ(expand("${secret:imap_pass}"), "!secret 'imap_pass' used by imap host: secrets are not configured");
    EXPECT_EQ(expand("${var:SITE}"), "!${var:SITE} used by imap host: variables are not configured");
}

}  // namespace
}  // namespace kelm::pipeline::node_env
