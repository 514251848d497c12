/*
 * Drives the secrets settings from YAML text to a finished provider set and pins the results,
 * including the exact error texts. Settings cases parse with yaml_value or yaml_error; set-up and
 * fingerprint cases go through build, which passes the parsed record to
 * SecretProviders::from_config. No provider is attached here, so nothing is fetched from a store
 * or from Vault. Certificate cases read real files written by ScratchDir, while the cache case
 * passes in its own time points instead of sleeping.
 */
#include "core/core_test_support.hpp"

#include "secrets/provider_settings.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/hash.hpp"

namespace kelm::secrets {
namespace {

using core::test_support::yaml_error;
using core::test_support::yaml_value;

// The text starts at the BEGIN line and ends with a newline, so two copies joined end to end form
// a well-formed file of two certificates. CaCertificateFile depends on that, and also on the
// offsets: the BEGIN line with its newline takes 28 characters, so the base64 body starts at
// offset 28.
constexpr std::string_view kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBRjCB+aADAgECAhQid8aJ/Q8Z9pdxf+8KI+HuPMC3yzAFBgMrZXAwGDEWMBQG
A1UEAwwNdmF1bHQtdGVzdC1jYTAgFw0yNjEyMTYyMjEzMzdaGA8yMTI2MTEyMjIy
MTMzN1owGDEWMBQGA1UEAwwNdmF1bHQtdGVzdC1jYTAqMAUGAytlcAMhAHcXRzaF
giEuk90YfRdST+wjbd9F6uSK0fmxZTXWH8FMo1MwUTAdBgNVHQ4EFgQUyHZRhMic
4Ny6PVnOBI+3rY/8iXowHwYDVR0jBBgwFoAUyHZRhMic4Ny6PVnOBI+3rY/8iXow
DwYDVR0TAQH/BAUwAwEB/zAFBgMrZXADQQBvxoTbOieqdIG8yQCmJh5bAtJLM6Xl
7tNyYHR9+9kxuZoRce9mGz8v477w06Lj1Oc48aatke2eEmaSOHFy/fMA
-----END CERTIFICATE-----
)";

// Stands in for the master key with nothing but an id. Two separate objects with the same id must
// count as the same key, which the fingerprint test checks by building a second "k1".
class FixedKey : public MasterKeyHandle {
public:
    explicit FixedKey(std::string id) : id_(std::move(id)) {}
    std::string key_id() const override { return id_; }

private:
    std::string id_;
};

// A scratch directory with a few files, removed afterwards.
class ScratchDir {
public:
    // The name includes the running test's name, so tests with different names get different
    // directories. current_test_info() is null outside a test, so an object of this class has to
    // be created inside a test body.
    ScratchDir() {
        path_ = std::filesystem::temp_directory_path() /
                ("kelm-secrets-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing a filesystem_error, which must
        // not leave a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    std::string write(const std::string& name, std::string_view text) const {
        const auto file = path_ / name;
        // The temporary stream is closed at the end of this statement, so the contents are on file
        // before the path is returned. Opening it truncates an existing file, which the rotation
        // checks use to replace a certificate under the same path.
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The default key is null, meaning no master key is set. The directories named by the tests are
// not created; they show up in the store path and the fingerprint.
Result<SecretProviders> build(std::string_view yaml, const std::filesystem::path& dir = "/var/lib/kelm",
                              std::shared_ptr<const MasterKeyHandle> key = nullptr) {
    return SecretProviders::from_config(yaml_value<SecretsConfig>(yaml), dir, std::move(key));
}

TEST(SecretsConfigRead, DefaultsAndNullRules) {
    // This writer leaves absent values out, whereas secrets_fingerprint_text writes them as null;
    // the two texts are not interchangeable.
    EXPECT_EQ(core::write_json_text(SecretsConfig{}), R"({"order":[]})");
    EXPECT_EQ(core::write_json_text(yaml_value<SecretsConfig>("{}")), R"({"order":[]})");
    EXPECT_EQ(yaml_value<SecretsConfig>("~"), SecretsConfig{});
    // Null counts as absent for these three keys, and the unknown key `providers` is ignored
    // rather than refused.
    EXPECT_EQ(yaml_value<SecretsConfig>("vault: ~\norder: ~\ncache_ttl_secs: ~\nproviders: [x]"), SecretsConfig{});
    // An empty mapping differs from null: it yields a Vault record filled with defaults, and its
    // empty addr is refused only later, by from_config.
    EXPECT_EQ(core::write_json_text(yaml_value<SecretsConfig>("vault: {}")),
              R"({"order":[],"vault":{"addr":"","mount":"secret","approle_mount":"approle","timeout_secs":10}})");

    // Each value differs from its default, so a field the reader skipped would be noticed if
    // checked. The `${VAULT_TOKEN}` text is ordinary input to this reader.
    const auto full = yaml_value<SecretsConfig>(R"(
cache_ttl_secs: 0
order: [vault, local]
vault:
  addr: https://vault:8200
  namespace: team
  mount: kv
  prefix: plant/
  token: ${VAULT_TOKEN}
  token_file: /run/token
  role_id: r
  secret_id: s
  approle_mount: ar
  ca_cert: /etc/ca.pem
  timeout_secs: 3
)");
    // Zero is a value of its own here and must not be confused with an absent cache time.
    EXPECT_EQ(full.cache_ttl_secs, 0u);
    EXPECT_EQ(full.order, (std::vector<std::string>{"vault", "local"}));
    ASSERT_TRUE(full.vault.has_value());
    EXPECT_EQ(full.vault->namespace_, "team");
    EXPECT_EQ(full.vault->approle_mount, "ar");
    EXPECT_EQ(full.vault->timeout_secs, 3u);
}

TEST(SecretsConfigRead, KindAndDuplicateErrors) {
    struct Case {
        std::string_view yaml;
        std::string_view message;
    };
    // Positions point at the offending value, not its key: in the duplicate case the second
    // `mount` starts at column 19, but the error names column 26, where `b` stands. Null is
    // refused for timeout_secs although vault, order and cache_ttl_secs accept it. A fault at the
    // root has no path before the message.
    const Case cases[] = {
        {"vault: {addr: a, timeout_secs: ~}",
         "vault.timeout_secs: invalid type: null, expected u64 at line 1 column 32"},
        {"cache_ttl_secs: -1", "cache_ttl_secs: invalid value: integer `-1`, expected u64 at line 1 column 17"},
        {"cache_ttl_secs: '300'", "cache_ttl_secs: invalid type: string \"300\", expected u64 at line 1 column 17"},
        {"order: local", "order: invalid type: string \"local\", expected a sequence at line 1 column 8"},
        {"order: [1]", "order[0]: invalid type: integer `1`, expected a string at line 1 column 9"},
        {"vault: true", "vault: invalid type: boolean `true`, expected struct VaultConfig at line 1 column 8"},
        {"vault: {mount: a, mount: b}", "vault: duplicate field `mount` at line 1 column 26"},
        {"[]", "invalid type: sequence, expected struct SecretsConfig at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error<SecretsConfig>(c.yaml), c.message) << c.yaml;
}

TEST(SecretProvidersSetUp, DefaultRecordGivesLocalThenVault) {
    auto set = build("{}");
    ASSERT_TRUE(set.has_value()) << set.error().message;
    // An empty order list means both providers, local first, even when no Vault section exists.
    EXPECT_EQ(set->order(), (std::vector{SecretProviderKind::local, SecretProviderKind::vault}));
    EXPECT_FALSE(set->vault().has_value());
    EXPECT_EQ(set->cache_ttl_secs(), 300u);
    EXPECT_EQ(set->local_store_path(), std::filesystem::path("/var/lib/kelm/secrets.enc"));
    EXPECT_EQ(set->cache().size(), 0u);
    EXPECT_EQ(set->provider(SecretProviderKind::local), nullptr);
    // Null falls back to 300 seconds, while an explicit 0 is kept and turns caching off.
    EXPECT_EQ(build("cache_ttl_secs: ~")->cache_ttl_secs(), 300u);
    EXPECT_EQ(build("cache_ttl_secs: 0")->cache_ttl_secs(), 0u);
}

TEST(SecretProvidersSetUp, ChecksInOrder) {
    const std::string token = "\n  token: t";
    struct Case {
        std::string yaml;
        std::string_view message;
    };
    // The address is checked before the login, so an empty Vault section complains of addr alone.
    // The scheme must be lower case, and '///' counts as a bad URL, not a missing one. A usable
    // role_id without a usable secret_id fails even beside a token, instead of falling back to it.
    // Order names are trimmed and lower-cased before the message quotes them, so ' ENV ' is
    // reported as 'env'.
    const Case cases[] = {
        {"vault: {}", "secrets.vault.addr is required"},
        {"vault: {addr: '  ', token: t}", "secrets.vault.addr is required"},
        {"vault: {addr: 'HTTPS://vault', token: t}", "secrets.vault.addr must be an http(s) URL"},
        {"vault: {addr: 'ftp://vault', token: t}", "secrets.vault.addr must be an http(s) URL"},
        {"vault: {addr: '///', token: t}", "secrets.vault.addr must be an http(s) URL"},
        {"vault: {addr: 'https://v'}",
         "secrets.vault needs `token` / `token_file`, or `role_id` + `secret_id` (AppRole)"},
        {"vault: {addr: 'https://v', token: ' ', token_file: ''}",
         "secrets.vault needs `token` / `token_file`, or `role_id` + `secret_id` (AppRole)"},
        {"vault: {addr: 'https://v', role_id: ' '}",
         "secrets.vault needs `token` / `token_file`, or `role_id` + `secret_id` (AppRole)"},
        {"vault: {addr: 'https://v', role_id: r}", "secrets.vault.role_id needs secrets.vault.secret_id"},
        {"vault: {addr: 'https://v', role_id: r, secret_id: '  ', token: t}",
         "secrets.vault.role_id needs secrets.vault.secret_id"},
        {"order: [env]", "secrets.order: unknown provider 'env' (local or vault)"},
        {"order: [local, ' ENV ']", "secrets.order: unknown provider 'env' (local or vault)"},
        {"order: ['']", "secrets.order: unknown provider '' (local or vault)"},
        // The Vault checks come before the order check.
        {"order: [env]\nvault: {addr: 'https://v'}",
         "secrets.vault needs `token` / `token_file`, or `role_id` + `secret_id` (AppRole)"},
        // The secret values never show in a message.
        {"vault: {addr: 'https://v', role_id: hunter2}", "secrets.vault.role_id needs secrets.vault.secret_id"},
    };
    for (const auto& c : cases) {
        auto set = build(c.yaml);
        ASSERT_FALSE(set.has_value()) << c.yaml;
        EXPECT_EQ(set.error().chain(), c.message) << c.yaml;
    }
}

TEST(SecretProvidersSetUp, VaultSettingsAndLoginChoice) {
    struct Case {
        std::string_view yaml;
        VaultLogin login;
        std::optional<std::string> role_id;
    };
    // Blank values count as absent, so a token of two spaces gives way to token_file. A full
    // role_id and secret_id pair wins over a token given beside it. In the first row the outer
    // spaces and then the three slashes are removed, leaving the same address as in the others.
    const Case cases[] = {
        {"{addr: ' https://v:8200/// ', token: t}", VaultLogin::token, std::nullopt},
        {"{addr: 'https://v:8200', token: '  ', token_file: /run/t}", VaultLogin::token_file, std::nullopt},
        {"{addr: 'https://v:8200', token_file: /run/t}", VaultLogin::token_file, std::nullopt},
        {"{addr: 'https://v:8200', role_id: r, secret_id: s}", VaultLogin::approle, "r"},
        {"{addr: 'https://v:8200', role_id: r, secret_id: s, token: t}", VaultLogin::approle, "r"},
        // A blank role id beside a usable token: token login, no role id kept.
        {"{addr: 'https://v:8200', role_id: ' ', token: t}", VaultLogin::token, std::nullopt},
    };
    for (const auto& c : cases) {
        auto set = build("vault: " + std::string(c.yaml));
        ASSERT_TRUE(set.has_value()) << c.yaml << ": " << set.error().message;
        ASSERT_TRUE(set->vault().has_value());
        EXPECT_EQ(set->vault()->addr, "https://v:8200") << c.yaml;
        EXPECT_EQ(set->vault()->login, c.login) << c.yaml;
        EXPECT_EQ(set->vault()->role_id, c.role_id) << c.yaml;
        EXPECT_EQ(set->vault()->mount, "secret");
        EXPECT_EQ(set->vault()->approle_mount, "approle");
        EXPECT_EQ(set->vault()->timeout_secs, 10u);
    }
    // Provider names are matched after trimming and without regard to case, and the written order
    // is kept.
    auto ordered = build("order: [' Vault ', local]\nvault: {addr: 'http://v', token: t}");
    ASSERT_TRUE(ordered.has_value()) << ordered.error().message;
    EXPECT_EQ(ordered->order(), (std::vector{SecretProviderKind::vault, SecretProviderKind::local}));
    // Repeated names are kept as they are, not merged.
    EXPECT_EQ(build("order: [local, LOCAL]")->order(),
              (std::vector{SecretProviderKind::local, SecretProviderKind::local}));
}

TEST(SecretProvidersSetUp, CaCertificateFile) {
    ScratchDir dir;
    const std::string good = dir.write("ca.pem", std::string(kCertificate) + std::string(kCertificate));
    const std::string junk = dir.write("junk.pem", "not a certificate\n");
    const std::string empty = dir.write("empty.pem", "");
    std::string damaged(kCertificate);
    // Offsets 80 to 87 lie inside the first base64 line, and "@" is not a base64 character. The
    // BEGIN and END lines stay intact, so this case covers a damaged body rather than a missing
    // certificate.
    damaged.replace(80, 8, "@@@@@@@@");
    const std::string broken = dir.write("broken.pem", damaged);
    const std::string missing = (dir.path() / "missing.pem").string();

    auto vault_with = [](const std::string& path) {
        return "vault: {addr: 'https://v', token: t, ca_cert: '" + path + "'}";
    };
    auto set = build(vault_with(good));
    ASSERT_TRUE(set.has_value()) << set.error().chain();
    EXPECT_EQ(set->vault()->ca_certs.size(), 2u);

    // A blank path means no certificate file, so nothing is opened and the list stays empty.
    EXPECT_TRUE(build(vault_with("   "))->vault()->ca_certs.empty());
    // A file without any certificate is an error, even an empty one; it must not pass as a set
    // with no extra CA.
    for (const auto& bad : {junk, empty, broken}) {
        auto r = build(vault_with(bad));
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().chain(), "secrets.vault.ca_cert is not valid PEM") << bad;
    }
    // The file's contents count, not only its path: rotated in place, a CA
    // file makes another set; written again unchanged, the same one.
    const std::string rotated = dir.write("rotated.pem", kCertificate);
    const auto before = build(vault_with(rotated))->fingerprint();
    dir.write("rotated.pem", std::string(kCertificate) + std::string(kCertificate));
    EXPECT_NE(build(vault_with(rotated))->fingerprint(), before);
    dir.write("rotated.pem", kCertificate);
    EXPECT_EQ(build(vault_with(rotated))->fingerprint(), before);

    auto unreadable = build(vault_with(missing));
    ASSERT_FALSE(unreadable.has_value());
    // The message alone names the setting and the path; chain() adds the system's reason after it.
    EXPECT_EQ(unreadable.error().message, "secrets.vault.ca_cert " + missing);
    EXPECT_EQ(unreadable.error().chain(), "secrets.vault.ca_cert " + missing + ": No such file or directory");
}

TEST(SecretProvidersFingerprint, CoversSettingsDirectoryAndKeyId) {
    const std::string_view yaml = "cache_ttl_secs: 60\norder: [local]\nvault: {addr: 'https://v/', token: t}";
    // The address keeps its trailing slash here because the text is made from the record as read,
    // before from_config normalises it.
    EXPECT_EQ(secrets_fingerprint_text(yaml_value<SecretsConfig>(yaml)),
              R"({"cache_ttl_secs":60,"order":["local"],"vault":{"addr":"https://v/","namespace":null,)"
              R"("mount":"secret","prefix":null,"token":"t","token_file":null,"role_id":null,)"
              R"("secret_id":null,"approle_mount":"approle","ca_cert":null,"timeout_secs":10}})");
    EXPECT_EQ(secrets_fingerprint_text(SecretsConfig{}), R"({"cache_ttl_secs":null,"order":[],"vault":null})");

    const auto key = std::make_shared<FixedKey>("k1");
    const std::string base = build(yaml, "/data", key)->fingerprint();
    // The hash input is the settings text, the directory and the key id joined without separators.
    // Changing this layout changes the fingerprint of every configuration.
    EXPECT_EQ(base, core::sha256_hex(secrets_fingerprint_text(yaml_value<SecretsConfig>(yaml)) + "/data" + "k1"));
    // Without a master key a "-" takes the place of the id, hence "/data-".
    EXPECT_EQ(build("{}", "/data")->fingerprint(),
              core::sha256_hex(R"({"cache_ttl_secs":null,"order":[],"vault":null})" + std::string("/data-")));

    // Equal inputs, equal fingerprints; any change of input changes it.
    EXPECT_EQ(build(yaml, "/data", std::make_shared<FixedKey>("k1"))->fingerprint(), base);
    EXPECT_NE(
        build("cache_ttl_secs: 61\norder: [local]\nvault: {addr: 'https://v/', token: t}", "/data", key)->fingerprint(),
        base);
    EXPECT_NE(build(yaml, "/data2", key)->fingerprint(), base);
    EXPECT_NE(build(yaml, "/data", std::make_shared<FixedKey>("k2"))->fingerprint(), base);
    EXPECT_NE(build(yaml, "/data", nullptr)->fingerprint(), base);
    // The record as written counts, not its normalised form.
    EXPECT_NE(build("cache_ttl_secs: 60\norder: [' local']\nvault: {addr: 'https://v/', token: t}", "/data", key)
                  ->fingerprint(),
              base);
}

TEST(SecretCache, KeepsValuesForTheCacheTimeOnly) {
    // A fixed start one hour after the clock's epoch keeps the case independent of real time.
    const auto t0 = SecretCache::Clock::time_point{} + std::chrono::hours(1);
    // With a cache time of zero, store adds no entry at all, rather than one that expires at once.
    SecretCache off(0);
    off.store("vault:a#b", "v", t0);
    EXPECT_EQ(off.size(), 0u);
    EXPECT_FALSE(off.lookup("vault:a#b", t0).has_value());

    SecretCache cache(300);
    cache.store("vault:a#b", "v", t0);
    // The expiry moment itself is already too late: a value stored at t0 for 300 seconds is found
    // at 299 and gone at 300.
    EXPECT_EQ(cache.lookup("vault:a#b", t0 + std::chrono::seconds(299)), "v");
    EXPECT_FALSE(cache.lookup("vault:a#b", t0 + std::chrono::seconds(300)).has_value());
    EXPECT_FALSE(cache.lookup("vault:other", t0).has_value());

    // Adding this many seconds to a time point would overflow it. The limit of a century keeps the
    // expiry in the future, so the value is still there after a year.
    SecretCache forever(UINT64_MAX);
    forever.store("k", "v", t0);
    EXPECT_EQ(forever.lookup("k", t0 + std::chrono::hours(24 * 365)), "v");
}

}  // namespace
}  // namespace kelm::secrets
