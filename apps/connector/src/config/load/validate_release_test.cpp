// Environment, versions and variables, promotion, git and package checks.
#include <gtest/gtest.h>

#include "config/load/load_test_support.hpp"

namespace kelm::config {
namespace {

using validate_testing::expect_rows;
using validate_testing::Row;

// Holds the release checks to their exact messages and to the edges of their ranges. Rows pair a
// YAML fragment with the expected error or "<passes>", and expect_rows compares them; the URL
// parser's wording is the exception, where only the fixed start of the message is compared. Rows
// that pass matter as much as the refusals, since they show which spellings, blanks and lengths
// stay allowed.
TEST(ValidateEnvironment, NameAndColour) {
    constexpr std::string_view kName =
        "environment.name must be 1-32 characters: letters, digits, '-' and '_' (e.g. dev, staging, prod)";
    // The two long names are 33 and 32 bytes and stand on either side of the limit. ' #1E88E5ff '
    // passes because the colour is trimmed first, while the blank colour is trimmed to nothing and
    // refused, with its two blanks still in the message. Colours starting with '#' are quoted,
    // since YAML would otherwise read a comment. 'light-blue' fails because a plain name may hold
    // letters only.
    const Row rows[] = {
        {"plain", "environment: {name: prod_2-a}", "<passes>"},
        {"empty name", "environment: {name: ''}", kName},
        {"33 bytes", "environment: {name: aaaaaaaaaabbbbbbbbbbccccccccccddd}", kName},
        {"32 bytes", "environment: {name: aaaaaaaaaabbbbbbbbbbccccccccccdd}", "<passes>"},
        {"dot", "environment: {name: prod.eu}", kName},
        {"#abc", "environment: {name: p, color: '#abc'}", "<passes>"},
        {"#ABCD", "environment: {name: p, color: '#ABCD'}", "<passes>"},
        {"#1e88e5", "environment: {name: p, color: '#1e88e5'}", "<passes>"},
        {"#1E88E5ff", "environment: {name: p, color: ' #1E88E5ff '}", "<passes>"},
        {"5 digits", "environment: {name: p, color: '#12345'}",
         "environment.color '#12345' must be a #hex colour or a plain colour name"},
        {"beyond f", "environment: {name: p, color: '#ggg'}",
         "environment.color '#ggg' must be a #hex colour or a plain colour name"},
        {"teal", "environment: {name: p, color: teal}", "<passes>"},
        {"hyphen", "environment: {name: p, color: light-blue}",
         "environment.color 'light-blue' must be a #hex colour or a plain colour name"},
        {"21 letters", "environment: {name: p, color: abcdefghijklmnopqrstu}",
         "environment.color 'abcdefghijklmnopqrstu' must be a #hex colour or a plain colour name"},
        {"blank", "environment: {name: p, color: '  '}",
         "environment.color '  ' must be a #hex colour or a plain colour name"},
    };
    expect_rows(rows);
}

TEST(ValidateVersions, Keep) {
    // 0 and an absent value are different things: leaving `keep` out keeps every version, while 0
    // is an error.
    const Row rows[] = {
        {"keep 0", "versions: {keep: 0}", "versions.keep must be >= 1 (omit it to keep every version)"},
        {"keep 1", "versions: {keep: 1}", "<passes>"},
        {"absent", "versions: {}", "<passes>"},
    };
    expect_rows(rows);
}

TEST(ValidatePromotion, ApproverSourcesTargets) {
    const Row rows[] = {
        {"Editor with blanks", "promotion: {approver_role: ' Editor '}", "<passes>"},
        {"operator", "promotion: {approver_role: operator}", "promotion.approver_role must be admin or editor"},
        {"blank", "promotion: {approver_role: ''}", "promotion.approver_role must be admin or editor"},
        {"blank source", "promotion: {trusted_sources: [{name: '  ', public_key: k}]}",
         "promotion.trusted_sources[].name is required"},
        {"blank target", "promotion: {targets: [{name: '', url: 'https://t'}]}",
         "promotion.targets[].name is required"},
        {"duplicate target", "promotion: {targets: [{name: t, url: 'https://a'}, {name: t, url: 'https://b'}]}",
         "promotion.targets: duplicate target 't'"},
        {"target scheme", "promotion: {targets: [{name: t, url: 'HTTPS://a'}]}",
         "promotion.targets['t'].url must start with http:// or https://"},
        {"plain http target", "promotion: {targets: [{name: t, url: 'http://a'}]}", "<passes>"},
    };
    expect_rows(rows);
}

TEST(ValidateGit, AutoCommitNeedsRepo) {
    // A repo of one blank counts as missing. Without auto_commit no repo is needed.
    const Row rows[] = {
        {"no repo", "git: {auto_commit: true}", "git.auto_commit needs git.repo (a local repository path)"},
        {"blank repo", "git: {auto_commit: true, repo: ' '}",
         "git.auto_commit needs git.repo (a local repository path)"},
        {"repo", "git: {auto_commit: true, repo: /srv/flows}", "<passes>"},
        {"off", "git: {auto_commit: false}", "<passes>"},
    };
    expect_rows(rows);
}

TEST(ValidatePackages, CatalogueAndPublisherIds) {
    const Row rows[] = {
        {"catalogue of blanks", "packages: {catalogue_url: '   '}", "<passes>"},
        {"ftp catalogue", "packages: {catalogue_url: 'ftp://c.example/p'}",
         "packages.catalogue_url must be an http(s) URL"},
        {"HTTPS catalogue", "packages: {catalogue_url: ' HTTPS://c.example/p '}", "<passes>"},
        {"upper-case id", "packages: {trusted_publishers: [{id: Acme, public_key: k}]}",
         "packages.trusted_publishers: id 'Acme' must be 1-40 characters of a-z, 0-9, '-' or '_'"},
        {"empty id", "packages: {trusted_publishers: [{id: '', public_key: k}]}",
         "packages.trusted_publishers: id '' must be 1-40 characters of a-z, 0-9, '-' or '_'"},
        {"embedded id", "packages: {trusted_publishers: [{id: kelmco-1, public_key: k}]}",
         "packages.trusted_publishers: id 'kelmco-1' is the embedded KelmCo key"},
    };
    expect_rows(rows);
    // The parser's reason follows the fixed text.
    const auto text = validate_testing::outcome("packages: {catalogue_url: 'not a url'}");
    // The parser's own words are left open, so that a change of its wording does not break this
    // test.
    EXPECT_TRUE(text.starts_with("packages.catalogue_url: ")) << text;
    // Longer than the prefix means that some reason was given.
    EXPECT_GT(text.size(), std::string_view("packages.catalogue_url: ").size()) << text;
}

}  // namespace
}  // namespace kelm::config
