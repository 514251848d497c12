// Inspection against files the package command made and keys openssl made:
// trust kinds, the trust policy both ways, what an install would do, and
// the same-signer rule.
#include "package_tools/package_inspect.hpp"

#include <gtest/gtest.h>

#include "package_tools/package_install.hpp"
#include "package_tools/package_tools_test_support.hpp"
#include "packages/canonical_json.hpp"

namespace kelm::package_tools {
namespace {

using packages::Envelope;
using testing::PackageBench;

// small() puts this name in its manifest and the tests below use it as the index key. The two must
// agree, or an inspection finds no installed version and answers `install`.
constexpr const char* kInspected = "com.acme.pack";

// One sub-flow and one event type are exactly the counts check() expects under `contents`, so an
// item added here fails the rows that inspect successfully until check() is changed too.
nlohmann::json small(const std::string& version = "1.0.0") {
    auto doc = testing::package_doc(kInspected, version);
    doc["subflows"].push_back(testing::passing_subflow("enrich"));
    doc["events"].push_back(testing::event_type("acme.order.placed"));
    return doc;
}

// Describes one of two outcomes. With a code set, check() compares the code and the text and
// ignores mode, trust, key_id and warnings; with an empty code it compares those and the contents.
// The tables fill it by position, so the order of the fields matters.
struct Expect {
    std::string code;  // empty: inspected
    std::string mode;
    std::string trust;
    // Held as JSON so that a row can name a key or give nullptr, which compares equal to the null
    // an answer carries for an unsigned file.
    nlohmann::json key_id;
    std::size_t warnings = 0;
    std::string text;  // part of the error text or of the warning
};

// The ASSERT macros return from this function only. A fatal failure here is reported, but the
// calling test goes on with its next statement, so a caller that reads the result afterwards needs
// its own guard.
void check(const PackageResult<nlohmann::json>& got, const Expect& want, const std::string& label) {
    SCOPED_TRACE(label);
    if (!want.code.empty()) {
        ASSERT_FALSE(got.has_value()) << got->dump();
        EXPECT_EQ(got.error().code(), want.code) << got.error().text();
        // An empty text is found at position 0 of any string, so a row without one checks the code
        // alone.
        EXPECT_NE(got.error().text().find(want.text), std::string::npos) << got.error().text();
        return;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ((*got)["ok"], true);
    EXPECT_EQ((*got)["mode"], want.mode);
    EXPECT_EQ((*got)["trust"], want.trust);
    EXPECT_EQ((*got)["key_id"], want.key_id);
    // Fatal on a wrong count because the next line reads element 0. A successful row that sets a
    // text must therefore expect at least one warning.
    ASSERT_EQ((*got)["warnings"].size(), want.warnings) << got->dump();
    if (!want.text.empty()) EXPECT_NE((*got)["warnings"][0].get<std::string>().find(want.text), std::string::npos);
    EXPECT_EQ((*got)["contents"],
              (nlohmann::json{{"apps", 0}, {"events", 1}, {"examples", 0}, {"openapi", 0}, {"subflows", 1}}));
}

// Crosses four kinds of signer with the allow_unsigned setting. The setting changes the answer for
// unsigned files and unknown signers; a signature that fails its check is refused under both
// values.
TEST(PackageInspect, FilesOfEveryTrustAgainstBothPolicies) {
    PackageBench bench;
    const Envelope official = bench.file(small());
    const Envelope trusted = bench.file(small(), "acme");
    const Envelope unsigned_file = bench.file(small(), "");
    const Envelope stranger = bench.file(small(), "stranger");
    // Works on a copy, so that the `trusted` envelope keeps a matching payload and signature. Only
    // the payload changes here, which leaves the old signature over different contents.
    Envelope altered = trusted;
    altered.payload["manifest"]["title"] = "Changed after signing";
    Envelope half = unsigned_file;
    // A key id with no signature beside it is a malformed envelope, not an unsigned one: its row
    // sets allow_unsigned and still expects `malformed`.
    half.key_id = "acme-1";
    Envelope stranger_invalid = stranger;  // an unknown signer's signature is never checked
    // Makes the contents invalid as well, to show the order of the checks. With allow_unsigned off
    // the answer is `unsigned_refused`; with it on the same file gets as far as `invalid`.
    stranger_invalid.payload["manifest"]["name"] = "Not A Name";

    struct Case {
        std::string label;
        // A reference, so the envelopes above must outlive the table. They are locals of the same
        // test, declared before it.
        const Envelope& file;
        bool allow_unsigned;
        Expect want;
    };
    const std::vector<Case> cases = {
        {"official", official, false, {"", "install", "official", "kelmco-1", 0, ""}},
        {"configured publisher", trusted, false, {"", "install", "trusted", "acme-1", 0, ""}},
        {"altered after signing", altered, false, {"bad_signature", "", "", nullptr, 0, "altered after signing"}},
        {"altered, allow_unsigned", altered, true, {"bad_signature", "", "", nullptr, 0, "(key 'acme-1')"}},
        {"key id without signature", half, true, {"malformed", "", "", nullptr, 0, "must both be present"}},
        {"unsigned refused",
         unsigned_file,
         false,
         {"unsigned_refused", "", "", nullptr, 0, "this package is not signed"}},
        {"unsigned admitted", unsigned_file, true, {"", "install", "unsigned", nullptr, 1, "Unsigned package"}},
        {"unknown signer refused",
         stranger,
         false,
         {"unsigned_refused", "", "", nullptr, 0, "signed with key 'stranger-1', which this instance does not trust"}},
        {"unknown signer admitted",
         stranger,
         true,
         {"", "install", "unknown_signer", "stranger-1", 1, "Signed with key 'stranger-1'"}},
        {"unknown signer, invalid contents",
         stranger_invalid,
         false,
         {"unsigned_refused", "", "", nullptr, 0, "stranger-1"}},
        {"unknown signer, invalid contents, allowed",
         stranger_invalid,
         true,
         {"invalid", "", "", nullptr, 0, "the package is invalid"}},
    };
    for (const auto& c : cases) {
        // Set before bench.context() is called on the next line, so that each inspection runs
        // under the policy of its own row.
        bench.settings.allow_unsigned = c.allow_unsigned;
        check(inspect_package_task(c.file, bench.context(), bench.targets, bench.builtin), c.want, c.label);
    }
}

// Compares files with an installed 1.0.0 signed by the official key. The signer is compared before
// the version decides the mode: 0.9.0 from the official key is `older`, while 0.9.0 from acme is a
// conflict.
TEST(PackageInspect, ModesAgainstTheInstalledVersion) {
    PackageBench bench;
    // A real install registers acme.order.placed in the live catalogue. The conflict expected of
    // the 1.1.0 row depends on that type being there.
    ASSERT_TRUE(install_package_task(bench.file(small()), bench.context(), bench.targets, bench.builtin));
    // The installed record no longer claims its event type: a content check
    // would now answer a conflict, so only modes that skip it inspect.
    const auto held = bench.targets.index->get(kInspected);
    // Edits a copy and swaps it into the index below, rather than changing an entry the index
    // shares with its readers.
    auto unowned = std::make_shared<packages::InstalledPackage>(*held);
    unowned->record.owned.events.clear();
    bench.targets.index->replace_entries({{kInspected, unowned}});

    struct Case {
        std::string label;
        std::string version;
        std::string signer;
        Expect want;
    };
    // Build metadata has no part in semver precedence, so 1.0.0+build.7 ranks equal to 1.0.0 and
    // reads as `same`. Of the officially signed rows only 1.1.0 ranks higher, and so only that one
    // reaches the content check.
    const std::vector<Case> cases = {
        {"the installed file again", "1.0.0", "official", {"", "same", "official", "kelmco-1", 0, ""}},
        {"build metadata only", "1.0.0+build.7", "official", {"", "same", "official", "kelmco-1", 0, ""}},
        {"older", "0.9.0", "official", {"", "older", "official", "kelmco-1", 0, ""}},
        {"newer runs the content check",
         "1.1.0",
         "official",
         {"conflict", "", "", nullptr, 0, "event type 'acme.order.placed' already exists in the catalogue"}},
        {"older from another key",
         "0.9.0",
         "acme",
         {"conflict", "", "", nullptr, 0, "this one is signed with 'acme-1': a package is only upgraded"}},
        {"same from no key", "1.0.0", "", {"conflict", "", "", nullptr, 0, "this one is unsigned"}},
    };
    // Lets the unsigned row past the trust policy. Without it that row would end in
    // `unsigned_refused` before the signers are compared.
    bench.settings.allow_unsigned = true;
    for (const auto& c : cases) {
        const auto got =
            inspect_package_task(bench.file(small(c.version), c.signer), bench.context(), bench.targets, bench.builtin);
        check(got, c.want, c.label);
        // Refused rows have no answer to read, and a failure inside check() does not stop this
        // loop.
        if (got) EXPECT_EQ((*got)["installed_version"], "1.0.0");
    }

    // Copied from `unowned`, so the record still claims no event type. If this inspection ran the
    // content check it would answer a conflict, which makes a plain `older` proof that the check
    // was skipped.
    auto unreadable = std::make_shared<packages::InstalledPackage>(*unowned);
    unreadable->record.manifest.version = "one";
    bench.targets.index->replace_entries({{kInspected, unreadable}});
    // 2.0.0 would count as newer than any 1.x version, but "one" is no semantic version and cannot
    // be ranked. The inspection then answers `older` instead of offering an upgrade.
    const auto got = inspect_package_task(bench.file(small("2.0.0")), bench.context(), bench.targets, bench.builtin);
    check(got, {"", "older", "official", "kelmco-1", 0, ""}, "installed version does not read");
    EXPECT_EQ((*got)["installed_version"], "one");
}

TEST(PackageInspect, DigestIgnoresLayout) {
    PackageBench bench;
    const Envelope file = bench.file(small());
    // Writes the same envelope out again with an indent of 7, so the two texts differ in
    // whitespace while the parsed values are equal.
    auto relaid = Envelope::parse(nlohmann::json::parse(packages::envelope_file_text(file)).dump(7));
    ASSERT_TRUE(relaid);
    const auto a = inspect_package_task(file, bench.context(), bench.targets, bench.builtin);
    const auto b = inspect_package_task(*relaid, bench.context(), bench.targets, bench.builtin);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)["sha256"], (*b)["sha256"]);
    // The digest is that of the payload in canonical form. The key id and the signature beside it
    // do not enter into it.
    EXPECT_EQ((*a)["sha256"], packages::canonical_sha256_hex(file.payload));
    // SHA-256 gives 32 bytes, written as two hex digits each.
    EXPECT_EQ((*a)["sha256"].get<std::string>().size(), 64u);
}

// Fills just the two fields that say who signed the installed version. The trust is the stored
// word, so a row can also hold a pair that makes no sense, such as `trusted` without a key id.
packages::Record installed_as(std::string trust, std::optional<std::string> key_id) {
    packages::Record record;
    record.trust = std::move(trust);
    record.key_id = std::move(key_id);
    return record;
}

// Calls the rule directly, without files or an index. An installed version with an official or
// trusted key accepts that key again only while it is still verified. One that is unsigned, from
// an unknown signer or not readable as signed accepts the files offered here.
TEST(PackageInspect, SameSignerMatrix) {
    using packages::Trust;
    using packages::TrustKind;
    const Trust official{TrustKind::official, "kelmco-1"};
    const Trust acme{TrustKind::trusted, "acme-1"};
    // acme-1 removed from the trusted publishers since the install: the
    // file only names the key, nobody checked its signature.
    const Trust acme_unverified{TrustKind::unknown_signer, "acme-1"};
    const Trust other{TrustKind::unknown_signer, "other-1"};
    const Trust none{TrustKind::unsigned_file, std::nullopt};
    struct Case {
        std::string label;
        packages::Record installed;
        Trust offered;
        std::string conflict;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"official by itself", installed_as("official", "kelmco-1"), official, ""},
        {"trusted by itself", installed_as("trusted", "acme-1"), acme, ""},
        {"trusted by the official key", installed_as("trusted", "acme-1"), official,
         "the installed version is signed with key 'acme-1'; this one is signed with 'kelmco-1': a package is only "
         "upgraded by its own publisher"},
        {"trusted by its key id, unverified", installed_as("trusted", "acme-1"), acme_unverified,
         "the installed version is signed with key 'acme-1'; this one is signed with 'acme-1', which this instance no "
         "longer trusts: a package is only upgraded by its own publisher"},
        {"official by an unsigned file", installed_as("official", "kelmco-1"), none,
         "the installed version is signed with key 'kelmco-1'; this one is unsigned: a package is only upgraded by "
         "its own publisher"},
        {"official by another key", installed_as("official", "kelmco-1"), other,
         "the installed version is signed with key 'kelmco-1'; this one is signed with 'other-1': a package is only "
         "upgraded by its own publisher"},
        {"unsigned by anyone", installed_as("unsigned", std::nullopt), other, ""},
        {"unknown signer by anyone", installed_as("unknown_signer", "x-1"), none, ""},
        {"a record that does not read", installed_as("trusted", std::nullopt), none, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto got = check_same_signer(c.installed, c.offered);
        // The rule answers with an error or with nothing, so an empty result is the pass.
        if (c.conflict.empty()) {
            EXPECT_FALSE(got.has_value()) << got->text();
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->code(), "conflict");
            // Compares the whole sentence rather than a part, so a change of wording in the rule
            // has to be made here as well.
            EXPECT_EQ(got->items(), std::vector<std::string>{c.conflict});
        }
    }
}

TEST(PackageInspect, ARemovedPublisherNoLongerUpgradesItsPackage) {
    PackageBench bench;
    ASSERT_TRUE(install_package_task(bench.file(small(), "acme"), bench.context(), bench.targets, bench.builtin));
    // From here on acme-1 is a key the instance does not know, while the installed record still
    // says `trusted`.
    bench.settings.trusted_publishers.clear();
    // Needed so that the trust policy admits the file. Otherwise it would be refused as
    // `unsigned_refused` and the same-signer rule would not be reached.
    bench.settings.allow_unsigned = true;
    // A newer version, so the refusal cannot come from the version comparison.
    const auto file = bench.file(small("1.1.0"), "acme");
    const auto inspected = inspect_package_task(file, bench.context(), bench.targets, bench.builtin);
    ASSERT_FALSE(inspected.has_value());
    EXPECT_EQ(inspected.error().code(), "conflict");
    EXPECT_NE(inspected.error().text().find("which this instance no longer trusts"), std::string::npos);
    // The upgrade makes its own inspection and signer check and does not rely on an earlier
    // inspect call, so it has to refuse the file by itself.
    const auto upgraded = upgrade_package_task(file, bench.context(), bench.targets, bench.builtin);
    ASSERT_FALSE(upgraded.has_value());
    EXPECT_EQ(upgraded.error().code(), "conflict");
    EXPECT_EQ(bench.targets.index->get(kInspected)->record.manifest.version, "1.0.0");
}

}  // namespace
}  // namespace kelm::package_tools
