/*
 * Writes small YAML texts into a temporary directory, runs them through the loader and checks the
 * resulting record, the error texts and the process-wide state that installing leaves behind. The
 * base fixture starts from unset variables and no installed providers; its load helper adds a
 * connector name, writes config.yaml and calls load_app_config, which installs providers and masks
 * on success. A derived fixture also puts an encrypted secrets file beside config.yaml, where the
 * loader looks for it when no other state directory is configured. Tests that compare provider or
 * mask pointers rely on that shared state surviving between loads within one test.
 */
#include "config/load/app_config_load.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/load/load_test_support.hpp"
#include "privacy/masking.hpp"
#include "secrets/master_key.hpp"
#include "secrets/secret_providers.hpp"
#include "secrets/secret_registry.hpp"
#include "secrets/secrets_file.hpp"
#include "test_support/vault_stand_in.hpp"

namespace kelm::config {
namespace {

using load_testing::EnvGuard;
using load_testing::LogCapture;
using load_testing::TempDir;

// Used twice by the local-secret fixture: to encrypt the secrets file and as KELM_MASTER_KEY. The
// two must agree, or the loader could not decrypt what the fixture stored.
constexpr const char* kMasterSecret = "load-test-master-key-0123456789";

// Every variable the load reads, unset for the test; a test sets its own.
class LoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"KELM_DATA_DIR", "KELM_BIND_ADDR", "KELM_API_TOKEN", "KELM_MASTER_KEY",
                                 "KELM_MASTER_KEY_FILE", "CREDENTIALS_DIRECTORY"}) {
            // nullopt means unset, which is a different case from an empty value; the override
            // test below covers both.
            env.set(name, std::nullopt);
        }
        // The provider set belongs to the process, and the loader reuses an installed set whose
        // fingerprint matches. One left by an earlier test could therefore stand in for the set
        // this test expects to be built.
        secrets::clear_secret_providers();
    }
    void TearDown() override { secrets::clear_secret_providers(); }

    // Validation needs a connector name; these tests are about loading, so
    // every file is given one (in its own `connector` section when it has
    // one) unless it is an empty document.
    static std::string with_name(std::string_view yaml) {
        // Tries the shapes in turn: an empty inline section, a block section, a text to leave
        // alone, and last a text without a connector section. Only the first occurrence of each
        // pattern is looked at.
        std::string text(yaml);
        if (auto at = text.find("connector: {}"); at != std::string::npos) {
            // 13 is the length of "connector: {}", so exactly the empty section is replaced.
            return text.replace(at, 13, "connector: {name: t}");
        }
        // The match must start a line, which keeps an indented or longer key ending in
        // "connector:" from being taken for the top-level section. 11 is the length of the pattern
        // with its newline, so the name lands on the line right after it.
        if (auto at = text.find("connector:\n"); at != std::string::npos && (at == 0 || text[at - 1] == '\n')) {
            return text.insert(at + 11, "  name: t\n");
        }
        // These texts test how empty or nearly empty documents read; an added section would give
        // them content and defeat the test.
        if (text.find_first_not_of(" \n") == std::string::npos || text.starts_with("---") || text == "null\n" ||
            text.starts_with("#")) {
            return text;
        }
        // The leading newline ends a last line that has none, so the new section starts in the
        // first column.
        return text + "\nconnector:\n  name: t\n";
    }
    // The same file name is used each time, so a second load in a test replaces the first file,
    // and a test can read the latest one again by its path.
    Result<AppConfig> load(std::string_view yaml) { return load_app_config(tmp.write("config.yaml", with_name(yaml))); }

    // Joins the message and, when there are causes, the whole chain after " | ". As the chain
    // starts with the message again, a caused error shows its message twice. A load that succeeds
    // gives "<loaded>", which matches no expected error text.
    std::string load_error(std::string_view yaml) {
        auto r = load(yaml);
        if (r) return "<loaded>";
        return r.error().with_path() + (r.error().causes.empty() ? "" : " | " + r.error().chain());
    }

    TempDir tmp;
    EnvGuard env;
};

TEST_F(LoadTest, EmptyDocumentReadsAsDefaultsWhichLackAName) {
    // The defaults read, and validation then asks for the connector's name.
    for (const char* text : {"---\n", "null\n", "# comment\n---\n"}) {
        // An explicit "---" or null makes one empty document, which is accepted as a mapping of
        // defaults. The texts go through with_name unchanged, so the missing name is what
        // validation reports.
        EXPECT_EQ(load_error(text), "connector.name is required") << text;
    }
}

TEST_F(LoadTest, StateDirOutsideUnicodeIsRecordedWithReplacementCharacters) {
    // The folder of the configuration file is the state directory here; its
    // name is not valid UTF-8, the record's text must be.
    const auto file = tmp.write("site\xFF/config.yaml", "connector:\n  name: x\n");
    auto config = load_app_config(file);
    ASSERT_TRUE(config.has_value()) << config.error().chain();
    // The single byte 0xFF in the folder name becomes the three bytes EF BF BD, the UTF-8 form of
    // U+FFFD. Only the recorded text changes; the file itself was opened through the original
    // path.
    EXPECT_EQ(config->connector.data_dir, tmp.path().string() + "/site\xEF\xBF\xBD");
}

TEST_F(LoadTest, TextsWithoutExactlyOneDocumentAreRefused) {
    // The last: a quote left open would take the sections after it in as
    // the connector's name, secrets and all.
    for (const char* text : {"", "# only a comment\n", "a: 1\n---\nb: 2\n", "a: [1\n",
                             "connector:\n  name: \"abc\n  hmac_secret: k\nadapters:\n  http:\n    enabled: true\n"}) {
        // Empty text and a lone comment hold no document, the third text holds two, and the last
        // two never close a bracket or a quote.
        auto config = load(text);
        EXPECT_FALSE(config.has_value()) << "'" << text << "'";
    }
}

TEST_F(LoadTest, UnreadableFile) {
    const auto missing = tmp.path() / "nope.yaml";
    auto config = load_app_config(missing);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, "Failed to read config file '" + missing.string() +
                                          "' (pass the path as the first argument; see config.example.yaml)");
    EXPECT_EQ(config.error().causes.size(), 1U);

    // The byte 0xFF cannot occur in UTF-8. The check runs on the raw text before YAML parsing, so
    // the failure is reported as a read error rather than a syntax error.
    auto not_utf8 = load("connector:\n  bind_addr: \"\xff\"\n");
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_TRUE(not_utf8.error().message.starts_with("Failed to read config file '"));
}

TEST_F(LoadTest, UnreadableFileGivesTheLoadersErrorWithTheReason) {
    // A directory opens like a file and fails only on the first read.
    const struct {
        std::filesystem::path path;
        std::string cause;
    } cases[] = {
        {tmp.path() / "nope.yaml", "No such file or directory"},
        {tmp.path(), "Is a directory"},
        {tmp.write("latin1.yaml", "connector:\n  name: t\n  bind_addr: \"\xff\"\n"),
         "stream did not contain valid UTF-8"},
    };
    // Calls the loader directly, since a missing file and a directory cannot be produced through
    // the load helper.
    for (const auto& c : cases) {
        auto config = load_app_config(c.path);
        ASSERT_FALSE(config.has_value()) << c.path;
        EXPECT_EQ(config.error().message, "Failed to read config file '" + c.path.string() +
                                              "' (pass the path as the first argument; see config.example.yaml)");
        // Comparing the whole vector also pins the number of causes to one, so the reason is
        // neither lost nor wrapped twice.
        EXPECT_EQ(config.error().causes, std::vector<std::string>{c.cause}) << c.path;
    }
}

TEST_F(LoadTest, HealthPortMissingOrZeroBecomes3000) {
    struct Case {
        std::string yaml;
        std::uint16_t port;
    };
    // The loader replaces a port of 0 with the default after reading, so an explicit 0 and a
    // missing key end alike, while 8081 passes through.
    const std::vector<Case> cases = {
        {"connector: {}\n", 3000},
        {"connector:\n  health_check_port: 0\n", 3000},
        {"connector:\n  health_check_port: 8081\n", 8081},
    };
    for (const auto& c : cases) {
        auto config = load(c.yaml);
        ASSERT_TRUE(config.has_value()) << c.yaml << config.error().chain();
        EXPECT_EQ(config->connector.health_check_port, c.port) << c.yaml;
    }
}

TEST_F(LoadTest, SubstitutionInTheWholeDocument) {
    env.set("KELM_T_BIND", "10.0.0.1");
    // The raw string starts with a newline, so the connector line still counts as the start of a
    // line and gets its name inserted.
    auto config = load(R"(
connector:
  bind_addr: ${KELM_T_BIND}
  api_token: "a$$b ${var:region} ${machine.id}"
transform:
  script: "return `${x}` + '$$'"
)");
    ASSERT_TRUE(config.has_value()) << config.error().chain();
    EXPECT_EQ(config->connector.bind_addr, "10.0.0.1");
    // "$$" collapses to one "$", while the ${var:...} and ${machine.id} forms are left as written
    // for later use.
    EXPECT_EQ(config->connector.api_token, "a$b ${var:region} ${machine.id}");
    ASSERT_TRUE(config->transform && config->transform->default_route);
    // Script text is exempt from substitution: both the template literal's ${x} and the "$$"
    // survive. It is found under default_route because the loader has moved the legacy script
    // there.
    EXPECT_EQ(config->transform->default_route->script, "return `${x}` + '$$'");
}

TEST_F(LoadTest, SubstitutedNumberStaysText) {
    env.set("KELM_T_PORT", "8080");
    const std::string error = load_error("connector:\n  health_check_port: ${KELM_T_PORT}\n");
    // A substituted value keeps the string type even when it looks like a number, so a numeric
    // field rejects it.
    EXPECT_NE(error.find("invalid type: string \"8080\""), std::string::npos) << error;
}

TEST_F(LoadTest, MissingVariableNamesTheKey) {
    env.set("KELM_T_UNSET", std::nullopt);
    // The dotted key comes from the path the substitution walks, and the cause names the variable.
    // The message appears twice because of how load_error joins its parts.
    EXPECT_EQ(load_error("connector:\n  bind_addr: \"${KELM_T_UNSET}\"\n"),
              "config key `connector.bind_addr` | config key `connector.bind_addr`: Environment variable KELM_T_UNSET "
              "required but not set");
}

TEST_F(LoadTest, SecretReferencesRefusedWhereTheyConfigureProviders) {
    const std::string refusal =
        "secret references are not allowed in `secrets:` or `connector.data_dir` (they configure the secret "
        "providers); use ${ENV}";
    struct Case {
        std::string yaml;
        std::string key;
    };
    // Both places are substituted in the loader's first pass, before a provider set exists, with a
    // resolver that refuses every secret reference. The first case is the named node itself; in
    // the second the path below "secrets" is appended to the key.
    const std::vector<Case> cases = {
        {"connector:\n  data_dir: \"${secret:db}\"\n", "connector.data_dir"},
        {"secrets:\n  vault:\n    addr: \"${secret:db}\"\n", "secrets.vault.addr"},
    };
    for (const auto& c : cases) {
        auto config = load(c.yaml);
        ASSERT_FALSE(config.has_value()) << c.yaml;
        EXPECT_EQ(config.error().message, "config key `" + c.key + "`");
        EXPECT_EQ(config.error().causes, std::vector<std::string>{refusal});
    }
}

TEST_F(LoadTest, DataDirTakesVariablesAndEnvironmentOverride) {
    TempDir other;
    env.set("KELM_T_DIR", other.path().string());
    auto config = load("connector:\n  data_dir: ${KELM_T_DIR}\n");
    ASSERT_TRUE(config.has_value()) << config.error().chain();
    EXPECT_EQ(config->connector.data_dir, other.path().string());

    TempDir from_env;
    env.set("KELM_DATA_DIR", from_env.path().string());
    // The file still names the first directory, so the result shows that KELM_DATA_DIR wins over
    // connector.data_dir.
    config = load("connector:\n  data_dir: ${KELM_T_DIR}\n");
    ASSERT_TRUE(config.has_value()) << config.error().chain();
    EXPECT_EQ(config->connector.data_dir, from_env.path().string());
}

class LocalSecretLoadTest : public LoadTest {
protected:
    void SetUp() override {
        // Must come first: the base SetUp unsets KELM_MASTER_KEY, which would undo the next line.
        LoadTest::SetUp();
        env.set("KELM_MASTER_KEY", kMasterSecret);
        auto key = secrets::MasterKey::from_secret(kMasterSecret);
        ASSERT_TRUE(key.has_value());
        // This store lives only until SetUp returns. The loader builds its own from the same
        // directory and key, so the value reaches the tests through the file.
        secrets::SecretStore store(tmp.path() / "secrets.enc", std::make_shared<const secrets::MasterKey>(*key));
        ASSERT_TRUE(secrets::put_local_secret(store, "port_secret", kValue).has_value());
    }
    static constexpr const char* kValue = "hunter2-loader-secret";
};

TEST_F(LocalSecretLoadTest, ResolvedThroughTheLocalFile) {
    auto config = load("connector:\n  api_token: \"${secret:port_secret}\"\n");
    ASSERT_TRUE(config.has_value()) << config.error().chain();
    EXPECT_EQ(config->connector.api_token, kValue);
    // SetUp cleared the providers, so a set present now was installed by this load.
    ASSERT_NE(secrets::current_secret_providers(), nullptr);
}

// The running configuration keeps sending the value it resolved until it is
// loaded again, so replacing or deleting the secret through the store keeps
// that value masked.
TEST_F(LocalSecretLoadTest, AValueInUseStaysMaskedWhenTheSecretChanges) {
    // Both ways of changing a secret end the store's own registration of the old value. What keeps
    // it masked afterwards is the separate hold the loader takes on each value it resolves.
    for (const std::string change : {"put", "remove"}) {
        SCOPED_TRACE(change);
        auto config = load("connector:\n  api_token: \"${secret:port_secret}\"\n");
        ASSERT_TRUE(config.has_value()) << config.error().chain();
        auto* local = secrets::local_secrets(*secrets::current_secret_providers());
        ASSERT_NE(local, nullptr);
        if (change == "put") {
            ASSERT_TRUE(local->put("port_secret", "the-next-loader-secret"));
            EXPECT_EQ(secrets::redact_secret_values("sent the-next-loader-secret"), "sent ***");
        } else {
            ASSERT_TRUE(local->remove("port_secret"));
        }
        EXPECT_EQ(secrets::redact_secret_values(std::string("rejected ") + kValue), "rejected ***");
        // A later read of the configuration (a discovery read, a reload that
        // fails) resolves the new value; the old one may still be in use.
        if (change == "put") {
            // The loader's hold is keyed by reference and value together, so resolving the new
            // value under the same reference adds a hold and does not displace the old one.
            ASSERT_TRUE(load("connector:\n  api_token: \"${secret:port_secret}\"\n").has_value());
            EXPECT_EQ(
                load_error("connector:\n  api_token: \"${secret:port_secret}\"\n  health_check_port: 0x\n").empty(),
                false);
            EXPECT_EQ(secrets::redact_secret_values(std::string("rejected ") + kValue), "rejected ***");
        }
        // Restores the original value so that the "remove" pass starts by resolving the same
        // secret as the "put" pass did.
        ASSERT_TRUE(local->put("port_secret", kValue));
    }
}

TEST_F(LocalSecretLoadTest, SecretValueNeverEchoedInAnError) {
    // A port cannot be text, so the type error quotes the offending string, which here is the
    // secret. The loader scrubs the message, path and causes before returning them.
    const std::string error = load_error("connector:\n  health_check_port: ${secret:port_secret}\n");
    EXPECT_EQ(error.find(kValue), std::string::npos) << error;
    EXPECT_NE(error.find("invalid type: string \"***\""), std::string::npos) << error;
}

TEST_F(LocalSecretLoadTest, EqualSettingsKeepTheInstalledStore) {
    ASSERT_TRUE(load("connector: {}\n").has_value());
    const auto first = secrets::current_secret_providers();
    ASSERT_TRUE(load("connector: {}\n").has_value());
    // Compares pointers, not contents: the second load builds an equal set, finds the same
    // fingerprint and keeps the installed object. A changed cache_ttl_secs gives another
    // fingerprint and so another object.
    EXPECT_EQ(secrets::current_secret_providers(), first);
    ASSERT_TRUE(load("secrets:\n  cache_ttl_secs: 5\n").has_value());
    EXPECT_NE(secrets::current_secret_providers(), first);
}

// A second read of unchanged secret settings, by a reload or by discovery,
// resolves through the installed providers: Vault's cached value and its
// login are kept, and nothing logs in again.
TEST_F(LoadTest, EqualSecretSettingsResolveThroughTheInstalledProviders) {
    // Covers both entry points, the one that installs and the one that only reads, because both
    // resolve references through the installed set when the settings match.
    for (const std::string step : {"load", "read"}) {
        // Drops the set installed by the previous pass, so each pass starts with a login of its
        // own.
        secrets::clear_secret_providers();
        secrets::testing::VaultStandIn vault;
        vault.approle("r", "s", 3600);
        vault.put("erp", {{"value", "first-value"}});
        const std::string yaml = "secrets:\n  vault:\n    addr: \"" + vault.addr() +
                                 "\"\n    role_id: r\n    secret_id: s\nconnector:\n  api_token: \"${secret:vault:erp}\"\n";
        auto first = load(yaml);
        ASSERT_TRUE(first) << step << ": " << first.error().chain();
        EXPECT_EQ(first->connector.api_token, "first-value");

        // Makes the two outcomes distinguishable: a freshly built set would log in and fetch
        // "second-value", whereas the installed one answers from its cache.
        vault.put("erp", {{"value", "second-value"}});
        std::string token;
        if (step == "load") {
            auto second = load(yaml);
            ASSERT_TRUE(second) << step << ": " << second.error().chain();
            token = second->connector.api_token.value_or("");
        } else {
            // Reads the config.yaml that the first load wrote, so the secret settings are
            // identical.
            auto second = read_app_config(tmp.path() / "config.yaml");
            ASSERT_TRUE(second) << step << ": " << second.error().chain();
            token = second->config.connector.api_token.value_or("");
        }
        EXPECT_EQ(token, "first-value") << step;
        // Counts logins over both reads; a second one would mean that a throw-away set had been
        // used to resolve the reference.
        EXPECT_EQ(vault.logins(), 1) << step;
    }
}

TEST_F(LoadTest, LegacyTransformScriptMoves) {
    struct Case {
        std::string yaml;
        std::optional<std::string> script;
        std::optional<std::string> script_inline;
        bool logged;
    };
    // A key that is present counts even when its text is empty, as the second case shows, and both
    // keys move together when both are set.
    const std::vector<Case> cases = {
        {"transform:\n  script: a.js\n", "a.js", std::nullopt, true},
        {"transform:\n  script_inline: \"\"\n", std::nullopt, "", true},
        {"transform:\n  script: a.js\n  script_inline: b\n", "a.js", "b", true},
    };
    for (const auto& c : cases) {
        // Created anew for each case and before the load, so the captured text holds the messages
        // of that load alone.
        LogCapture log;
        auto config = load(c.yaml);
        ASSERT_TRUE(config.has_value()) << c.yaml << config.error().chain();
        ASSERT_TRUE(config->transform && config->transform->default_route) << c.yaml;
        const pipeline::RouteConfig& route = *config->transform->default_route;
        EXPECT_EQ(route.script, c.script) << c.yaml;
        EXPECT_EQ(route.script_inline, c.script_inline) << c.yaml;
        // The created route carries only the script fields; backend and sinks stay unset instead
        // of being given values.
        EXPECT_FALSE(route.backend.has_value());
        EXPECT_FALSE(route.sinks.has_value());
        EXPECT_FALSE(config->transform->script.has_value());
        EXPECT_FALSE(config->transform->script_inline.has_value());
        EXPECT_EQ(log.text(), "info Migrating legacy transform.script → transform.default\n") << c.yaml;
    }
}

TEST_F(LoadTest, TransformWithDefaultOrWithoutScriptStaysAsWritten) {
    // The first text already has a default route, which the migration must not overwrite; the
    // second has no script to move. Neither logs a migration message.
    for (const char* yaml : {"transform:\n  script: a.js\n  default:\n    script: d.js\n", "transform: {}\n"}) {
        LogCapture log;
        auto config = load(yaml);
        ASSERT_TRUE(config.has_value()) << yaml << config.error().chain();
        ASSERT_TRUE(config->transform.has_value());
        EXPECT_EQ(log.text(), "") << yaml;
    }
    auto config = load("transform:\n  script: a.js\n  default:\n    script: d.js\n");
    ASSERT_TRUE(config.has_value());
    // The top-level script stays beside the default route's own, and neither replaces the other.
    EXPECT_EQ(config->transform->script, "a.js");
    EXPECT_EQ(config->transform->default_route->script, "d.js");
}

TEST_F(LoadTest, EnvironmentOverridesOfBindAddressAndToken) {
    struct Case {
        std::optional<std::string> bind_env;
        std::optional<std::string> token_env;
        std::string bind;
        std::optional<std::string> token;
    };
    // Empty, blank and non-UTF-8 variables count as not set, so the file's values stay. Any other
    // value is taken exactly as given: " ::1 " keeps its spaces, since trimming serves only to
    // detect a blank.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "127.0.0.9", "file-token"},
        {"0.0.0.0", std::nullopt, "0.0.0.0", "file-token"},
        {"   ", "\t", "127.0.0.9", "file-token"},
        {"", "", "127.0.0.9", "file-token"},
        {" ::1 ", " env-token ", " ::1 ", " env-token "},
        {"\xff", "\xfe", "127.0.0.9", "file-token"},
    };
    for (const auto& c : cases) {
        env.set("KELM_BIND_ADDR", c.bind_env);
        env.set("KELM_API_TOKEN", c.token_env);
        auto config = load("connector:\n  bind_addr: 127.0.0.9\n  api_token: file-token\n");
        ASSERT_TRUE(config.has_value()) << config.error().chain();
        EXPECT_EQ(config->connector.bind_addr, c.bind) << c.bind_env.value_or("<unset>");
        EXPECT_EQ(config->connector.api_token, c.token) << c.token_env.value_or("<unset>");
    }
}

TEST_F(LoadTest, PrivacyMasksInstalled) {
    auto config = load("privacy:\n  mask: ['@pii', ' regex:^\\d+$ ', token, '  ']\n");
    ASSERT_TRUE(config.has_value()) << config.error().chain();
    auto rules = privacy::privacy_rules();
    ASSERT_NE(rules, nullptr);
    // The @pii preset contributes 30 field names and the plain entry "token" one more, last
    // because the list order is kept. The regex entry goes to the value patterns instead, and the
    // blank entry is dropped.
    EXPECT_EQ(rules->field_patterns.size(), 31U);
    EXPECT_EQ(rules->field_patterns.back(), privacy::FieldPattern{"token"});
    EXPECT_EQ(rules->value_patterns.size(), 1U);

    // A failing load leaves the masks it found in place.
    EXPECT_EQ(load_error("privacy:\n  mask: ['@PII']\n"), "privacy.mask: unknown preset '@PII' (@pii or @pii-values)");
    EXPECT_EQ(privacy::privacy_rules(), rules);

    // A file without masks installs an empty rule set; the previous file's masks do not carry
    // over.
    ASSERT_TRUE(load("connector: {}\n").has_value());
    EXPECT_TRUE(privacy::privacy_rules()->field_patterns.empty());
}

// A read for a view or a reload installs nothing; only the install step
// puts the file's providers and masks in place.
TEST_F(LocalSecretLoadTest, ReadingInstallsNothingUntilTheInstallStep) {
    ASSERT_TRUE(load("privacy:\n  mask: [token]\n").has_value());
    const auto providers = secrets::current_secret_providers();
    const auto rules = privacy::privacy_rules();
    ASSERT_NE(providers, nullptr);

    // The name is added by hand because this read bypasses the load helper. The changed
    // cache_ttl_secs gives the file a different fingerprint, so a new provider set is built and
    // the later pointer comparison can tell the two apart.
    auto read = read_app_config(
        tmp.write("other.yaml", with_name("secrets:\n  cache_ttl_secs: 5\nprivacy:\n  mask: ['@pii']\n")));
    ASSERT_TRUE(read.has_value()) << read.error().chain();
    EXPECT_EQ(secrets::current_secret_providers(), providers);
    EXPECT_EQ(privacy::privacy_rules(), rules);
    EXPECT_NE(read->providers, providers);
    EXPECT_EQ(read->privacy_rules.field_patterns.size(), 30U);

    // From here the process uses the very set that resolved the file's references, along with its
    // masks.
    install_loaded_config(*read);
    EXPECT_EQ(secrets::current_secret_providers(), read->providers);
    EXPECT_EQ(privacy::privacy_rules()->field_patterns.size(), 30U);
}

TEST_F(LoadTest, BackfillWindowNormalisedBeforeReturn) {
    auto config = load(
        "connector:\n  push_endpoint: https://p\n  hmac_secret: s\n  backfill:\n    start: "
        "'2024-01-02T03:04:05+07:00'\n    end: '   '\n");
    ASSERT_TRUE(config.has_value()) << config.error().chain();
    ASSERT_TRUE(config->connector.backfill.has_value());
    // The +07:00 offset is taken off to reach UTC: 03:04:05 minus seven hours is 20:04:05 on the
    // day before, written with milliseconds and a Z. A blank end becomes absent rather than an
    // empty text.
    EXPECT_EQ(config->connector.backfill->start, "2024-01-01T20:04:05.000Z");
    EXPECT_FALSE(config->connector.backfill->end.has_value());
}

}  // namespace
}  // namespace kelm::config
