/*
 * Exercises the start-up load against real files in a temporary directory, then the name rule and
 * the OpenAPI registration on their own. The fixture's install writes a bundle and the index
 * through save_package_index, a test may then damage files by hand, and load reads everything back
 * with freshly generated keys. Outcomes are read from the inactive reason, the record's trust and
 * the captured log lines. The log capture has to exist before load is called, or the messages are
 * missed.
 */
#include "packages/installed_packages.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "core/log_capture_test_support.hpp"
#include "packages/canonical_json.hpp"
#include "packages/packages_test_support.hpp"
#include "packages/signature.hpp"
#include "flow/openapi/openapi_registry.hpp"

namespace kelm::packages {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that a before and after comparison covers the exact bytes.
std::string stored_file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LoadInstalled : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart and the counter keeps tests within
        // one process apart, so no test finds another's files.
        dir = fs::temp_directory_path() / fmt::format("kelm-pkg-load-{}-{}", ::getpid(), counter++);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Stores the envelope as installed under `name`, with the trust given.
    void install(const std::string& name, const Envelope& envelope, const std::string& trust) {
        // The record is filled by hand, with the digest taken from the envelope as it stands now.
        // Changes to the envelope, signing included, must therefore be made before this call.
        auto p = std::make_shared<InstalledPackage>();
        p->record.manifest = Payload::from_envelope(envelope).value().manifest;
        p->record.trust = trust;
        p->record.key_id = envelope.key_id;
        p->record.sha256 = canonical_sha256_hex(envelope.payload);
        p->record.source = "upload";
        p->record.installed_at = 1;
        p->record.installed_by = "ada";
        // The map grows with each call and is saved whole, so the index on disk lists all packages
        // installed so far in the test. A name used twice would keep its first record, because
        // emplace does not overwrite.
        map.emplace(name, p);
        ASSERT_TRUE(save_package_index(PackageIndex(dir), map, StoredBundle{name, envelope}).has_value());
    }
    Envelope signed_by(const core::KeyPair& key, const std::string& id, const std::string& name = "com.example.pack",
                       const std::string& requires_version = "2.0.0") {
        // Signing comes after the name and requirement are set, so packages made here carry a
        // signature that matches their payload, and later failures come from what the test
        // changes.
        Envelope e = test_support::sample_envelope(name, requires_version);
        EXPECT_TRUE(sign_envelope(e, key, id).has_value());
        return e;
    }
    // The running version is fixed at 2.2.0, so the default requirement of 2.0.0 is met and 9.0.0
    // is not, whatever version the build has. With with_acme false the acme signer is unknown to
    // the keyring, as if its publisher had been removed from the settings.
    std::shared_ptr<PackageIndex> load(bool allow_unsigned = false, bool with_acme = true) {
        release::PackagesConfig settings;
        settings.allow_unsigned = allow_unsigned;
        if (with_acme)
            settings.trusted_publishers.push_back(
                {"acme", core::base64_encode(std::span<const std::uint8_t>(acme.public_key))});
        return read_installed_packages(dir, settings, parse_semver("2.2.0").value(), builtin.public_key);
    }
    // An empty result means active. A package missing from the index gives "absent" instead, so it
    // cannot pass for an active one.
    std::optional<std::string> reason(const PackageIndex& index, const std::string& name) {
        auto p = index.get(name);
        EXPECT_TRUE(p) << name;
        return p ? p->inactive : std::optional<std::string>("absent");
    }

    fs::path dir;
    PackageMap map;
    // Both pairs are new for each test, and load passes this public key in place of the embedded
    // one, so tests can sign as the official publisher.
    core::KeyPair builtin = core::generate_key_pair().value();
    core::KeyPair acme = core::generate_key_pair().value();
    static inline int counter = 0;
};

TEST_F(LoadInstalled, WithoutIndexStartsEmptyAndSilent) {
    core::test_support::LogCapture log("kelm_loom::packages::store");
    auto index = load();
    EXPECT_TRUE(index->snapshot()->empty());
    EXPECT_EQ(index->data_dir(), dir);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(LoadInstalled, UnreadableIndexIsLoggedAndLeftAsItIs) {
    // Valid JSON without `schema`, so it is the index reader that refuses it, not the JSON parser.
    // The temporary stream closes at the end of the statement, which puts the bytes on disk before
    // load runs.
    std::ofstream(dir / "packages.json") << R"({"packages":{}})";
    core::test_support::LogCapture log("kelm_loom::packages::store");
    auto index = load();
    EXPECT_TRUE(index->snapshot()->empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("error: packages.json is unreadable (missing field `schema`"))
        << log.lines()[0];
    EXPECT_TRUE(log.lines()[0].ends_with("); no packages are active"));
    EXPECT_EQ(stored_file_bytes(dir / "packages.json"), R"({"packages":{}})");
}

// The stored copy is written indented, so a package taken at upload may be
// larger than 8 MiB on disk: it is still active at the next start.
TEST_F(LoadInstalled, ALargePackageStaysActiveThoughItsCopyIsIndented) {
    // Each added schema takes about 64 bytes in compact form, so 45000 of them come to roughly 2.9
    // MB, well below 8 MiB. Only the indentation and line breaks of the stored copy push it over.
    Envelope big = test_support::sample_envelope("com.big.pack");
    auto& schemas = big.payload["contents"]["openapi"][0]["spec"]["components"]["schemas"];
    for (int i = 0; i < 45000; ++i)
        schemas[fmt::format("s{}", i)] = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
    install("com.big.pack", big, "unsigned");
    // Guards the premise: if the stored copy were smaller than the limit, the test would pass
    // without showing anything.
    ASSERT_GT(fs::file_size(dir / "packages" / "com.big.pack.json"), kMaxPackageBytes);
    // Unsigned packages are allowed here because the package has no signature, which leaves its
    // size as the only thing in question.
    auto index = load(true);
    EXPECT_EQ(reason(*index, "com.big.pack"), std::nullopt);
}

TEST_F(LoadInstalled, RechecksEveryStoredPackage) {
    // One package for each outcome: two plainly active, one re-laid but still active, and five
    // that each fail a different check.
    install("com.official.pack", signed_by(builtin, "kelmco-1", "com.official.pack"), "official");
    install("com.trusted.pack", signed_by(acme, "acme", "com.trusted.pack"), "trusted");
    install("com.edited.pack", signed_by(acme, "acme", "com.edited.pack"), "trusted");
    install("com.relaid.pack", signed_by(acme, "acme", "com.relaid.pack"), "trusted");
    install("com.missing.pack", signed_by(acme, "acme", "com.missing.pack"), "trusted");
    install("com.unsigned.pack", test_support::sample_envelope("com.unsigned.pack"), "unsigned");
    install("com.future.pack", signed_by(acme, "acme", "com.future.pack", "9.0.0"), "trusted");
    install("com.odd.pack", signed_by(acme, "acme", "com.odd.pack", "^2.0"), "trusted");

    const fs::path edited = dir / "packages" / "com.edited.pack.json";
    std::string text = stored_file_bytes(edited);
    // Swaps one letter for another of equal length, so the file stays valid JSON of the same size
    // and only the digest can reveal the change.
    text.replace(text.find("Example pack"), 12, "Example pacK");
    std::ofstream(edited, std::ios::trunc) << text;
    const fs::path relaid = dir / "packages" / "com.relaid.pack.json";
    // Parses the bundle and writes it again with another writer. The values are the same, so the
    // canonical digest still matches and the package must stay active.
    auto relaid_value = core::parse_json_text(stored_file_bytes(relaid)).value();
    std::ofstream(relaid, std::ios::trunc) << core::to_json_text(relaid_value);
    fs::remove(dir / "packages" / "com.missing.pack.json");

    // Taken after the last install and before load, so that the comparison at the end shows load
    // did not rewrite the index.
    const std::string index_before = stored_file_bytes(dir / "packages.json");
    core::test_support::LogCapture log("kelm_loom::packages::store");
    auto index = load();
    // Failing packages are still listed: all eight are present although five are inactive.
    EXPECT_EQ(index->snapshot()->size(), 8u);
    EXPECT_EQ(reason(*index, "com.official.pack"), std::nullopt);
    EXPECT_EQ(index->get("com.official.pack")->record.trust, "official");
    EXPECT_EQ(reason(*index, "com.trusted.pack"), std::nullopt);
    EXPECT_EQ(reason(*index, "com.relaid.pack"), std::nullopt);
    EXPECT_EQ(reason(*index, "com.edited.pack"), "bundle file changed on disk since install");
    EXPECT_EQ(reason(*index, "com.missing.pack"), "bundle file missing (No such file or directory)");
    // The expected text is asked from apply_trust_policy itself, so rewording the policy message
    // does not break this test.
    EXPECT_EQ(reason(*index, "com.unsigned.pack"),
              apply_trust_policy(Trust{TrustKind::unsigned_file, {}}, false).error().text());
    EXPECT_EQ(reason(*index, "com.future.pack"), "needs kelm-loom 9.0.0 or newer");
    EXPECT_EQ(reason(*index, "com.odd.pack"), "requires: '^2.0' is not a version like 1.2.3");

    // An inactive package provides nothing; an active one its contents.
    EXPECT_TRUE(index->get("com.future.pack")->payload->contents.openapi.empty());
    EXPECT_EQ(index->get("com.trusted.pack")->payload->contents.openapi.size(), 1u);

    // Logged in name order, one line per inactive package.
    const auto lines = log.lines();
    // The five are edited, future, missing, odd and unsigned, in that order, because the map is
    // walked by name. That is why the first two lines can be matched by position.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "warning: package com.edited.pack 1.0.0 is inactive: bundle file changed on disk since install");
    EXPECT_TRUE(lines[1].starts_with("warning: package com.future.pack 1.0.0 is inactive: "));
    EXPECT_EQ(stored_file_bytes(dir / "packages.json"), index_before);
}

TEST_F(LoadInstalled, RemovedPublisherDependsOnAllowUnsigned) {
    install("com.trusted.pack", signed_by(acme, "acme", "com.trusted.pack"), "trusted");
    // The same stored files are loaded twice with only allow_unsigned changed, so the setting
    // alone decides between refused and admitted.
    auto refused = load(false, false);
    EXPECT_EQ(reason(*refused, "com.trusted.pack"),
              apply_trust_policy(Trust{TrustKind::unknown_signer, "acme"}, false).error().text());
    auto admitted = load(true, false);
    EXPECT_EQ(reason(*admitted, "com.trusted.pack"), std::nullopt);
    // The stored record said "trusted". The new word shows that the loaded record carries the
    // trust found by the re-check, while the key id still names the signer.
    EXPECT_EQ(admitted->get("com.trusted.pack")->record.trust, "unknown_signer");
    EXPECT_EQ(admitted->get("com.trusted.pack")->record.key_id, "acme");
}

TEST_F(LoadInstalled, InvalidNameKeysNeverBecomePaths) {
    // A file outside `packages/` that would pass every check.
    const Envelope outside = signed_by(acme, "acme");
    // Appended to packages/, this name resolves to evil.json one level up, and the assertion below
    // proves the file is there. It is properly signed and matches its digest, so the name check
    // alone can refuse it.
    install("../evil", outside, "trusted");
    ASSERT_TRUE(fs::exists(dir / "evil.json"));
    auto index = load();
    EXPECT_EQ(reason(*index, "../evil"), "invalid package name");
}

TEST(PackageName, ReverseDnsRule) {
    // "0x.y-z" shows that a part may start with a digit. The refused names cover a single part,
    // empty parts at each position, a capital letter, a leading '-', a slash and an underscore.
    for (const char* good : {"com.example.pack", "a.b", "0x.y-z", "com.a-b.c9"}) EXPECT_TRUE(is_valid_package_name(good));
    for (const char* bad : {"", "com", "com..b", ".com.b", "com.b.", "Com.b", "com.-b", "com/b.c", "../evil",
                            "com.b_c"})
        EXPECT_FALSE(is_valid_package_name(bad)) << bad;
    // The two bytes of "a." plus 78 make exactly 80, the longest name allowed; one more byte makes
    // 81.
    EXPECT_TRUE(is_valid_package_name("a." + std::string(78, 'b')));
    EXPECT_FALSE(is_valid_package_name("a." + std::string(79, 'b')));
}

TEST(RegisterPackageOpenapi, ActivePackagesOnlyUnderTheirNames) {
    // Both packages share one payload, so the inactive reason is the only difference besides the
    // name that could keep the second one's spec out.
    auto payload = std::make_shared<const Payload>(Payload::from_envelope(test_support::sample_envelope()).value());
    PackageMap map;
    auto active = std::make_shared<InstalledPackage>();
    active->payload = payload;
    map.emplace("com.example.pack", active);
    auto inactive = std::make_shared<InstalledPackage>();
    inactive->payload = payload;
    inactive->inactive = "needs kelm-loom 9.0.0 or newer";
    map.emplace("com.other.pack", inactive);
    pipeline::openapi::OpenApiRegistry registry;
    register_package_openapi(map, registry);
    EXPECT_TRUE(registry.contains("com.example.pack.orders"));
    EXPECT_FALSE(registry.contains("com.other.pack.orders"));
}

}  // namespace
}  // namespace kelm::packages
