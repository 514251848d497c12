#include "release/promotion_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "release/release_test_support.hpp"

namespace kelm::release {
namespace {

using release_testing::ReleaseSections;
using release_testing::yaml_error;
using release_testing::yaml_value;

TEST(PromotionSections, EmptyMappingsGiveTheDefaults) {
    EXPECT_EQ(core::write_json_text(yaml_value<PromotionConfig>("{}")),
              R"({"trusted_sources":[],"targets":[],"approver_role":"admin"})");
    EXPECT_EQ(
        core::write_json_text(yaml_value<PackagesConfig>("{}")),
        R"({"allow_unsigned":false,"catalogue_url":"https://catalogue.kelmco.com/api/packages","trusted_publishers":[]})");
    // Absent and null sections equal the empty ones.
    for (const std::string_view text : {"other: 1", "promotion:\npackages:", "promotion: ~\npackages: ~"}) {
        const auto s = yaml_value<ReleaseSections>(text);
        EXPECT_EQ(s.promotion, PromotionConfig{}) << text;
        EXPECT_EQ(s.packages, PackagesConfig{}) << text;
    }
}

TEST(PromotionSections, ReadsEveryKey) {
    const auto s = yaml_value<ReleaseSections>(R"(
promotion:
  name: plant-a
  key_file: /etc/kelm/promotion.key
  approver_role: " Editor "
  trusted_sources:
    - name: dev
      public_key: " 11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo "
  targets:
    - name: prod
      url: https://prod.example:8443/
      token: t0ken
      environment: prod
    - name: qa
      url: http://qa.example
packages:
  allow_unsigned: true
  catalogue_url: ""
  trusted_publishers:
    - id: acme-1
      public_key: 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=
)");
    const PromotionConfig expected_promotion{
        "plant-a",
        "/etc/kelm/promotion.key",
        {{"dev", " 11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo "}},
        {{"prod", "https://prod.example:8443/", "t0ken", "prod"}, {"qa", "http://qa.example", {}, {}}},
        " Editor "};
    EXPECT_EQ(s.promotion, expected_promotion);
    const PackagesConfig expected_packages{true, "", {{"acme-1", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}}};
    EXPECT_EQ(s.packages, expected_packages);
    // Absent optionals are left out of the write-back.
    EXPECT_EQ(core::write_json_text(s.promotion.targets[1]), R"({"name":"qa","url":"http://qa.example"})");
}

TEST(PromotionSections, NullListsAndOptionals) {
    const auto s = yaml_value<ReleaseSections>(
        "promotion:\n  name: ~\n  key_file:\n  trusted_sources: ~\n  targets:\n"
        "packages:\n  trusted_publishers: ~");
    EXPECT_EQ(s.promotion, PromotionConfig{});
    EXPECT_EQ(s.packages, PackagesConfig{});
    const auto t = yaml_value<PromotionConfig>("targets:\n  - name: a\n    url: u\n    token: ~\n    environment: ~");
    ASSERT_EQ(t.targets.size(), 1u);
    EXPECT_EQ(t.targets[0].token, std::nullopt);
    EXPECT_EQ(t.targets[0].environment, std::nullopt);
}

TEST(PromotionSections, ReadingErrors) {
    struct Case {
        std::string_view yaml;
        std::string_view message;
    };
    const Case cases[] = {
        {"promotion: []", "promotion: invalid type: sequence, expected struct PromotionConfig"},
        {"packages: on", "packages: invalid type: string \"on\", expected struct PackagesConfig"},
        // Required keys, the first in declared order named first.
        {"promotion:\n  trusted_sources:\n    - name: dev", "promotion.trusted_sources[0]: missing field `public_key`"},
        {"promotion:\n  trusted_sources:\n    - {}", "promotion.trusted_sources[0]: missing field `name`"},
        {"promotion:\n  trusted_sources:\n    - public_key: k", "promotion.trusted_sources[0]: missing field `name`"},
        {"promotion:\n  trusted_sources:\n    - ~", "promotion.trusted_sources[0]: missing field `name`"},
        {"promotion:\n  targets:\n    - url: http://x", "promotion.targets[0]: missing field `name`"},
        {"promotion:\n  targets:\n    - name: a\n    - name: b\n      token: t",
         "promotion.targets[0]: missing field `url`"},
        {"packages:\n  trusted_publishers:\n    - public_key: k", "packages.trusted_publishers[0]: missing field `id`"},
        {"packages:\n  trusted_publishers:\n    - id: a", "packages.trusted_publishers[0]: missing field `public_key`"},
        // Lists must be sequences.
        {"promotion:\n  targets:\n    name: a\n    url: http://x",
         "promotion.targets: invalid type: map, expected a sequence"},
        {"promotion:\n  trusted_sources: dev",
         "promotion.trusted_sources: invalid type: string \"dev\", expected a sequence"},
        {"promotion:\n  targets: [5]",
         "promotion.targets[0]: invalid type: integer `5`, expected struct PromotionTarget"},
        // Value types.
        {"promotion:\n  approver_role: ~", "promotion.approver_role: invalid type: null, expected a string"},
        {"promotion:\n  approver_role: 3", "promotion.approver_role: invalid type: integer `3`, expected a string"},
        {"promotion:\n  name: 7", "promotion.name: invalid type: integer `7`, expected a string"},
        {"promotion:\n  targets:\n    - name: a\n      url: 1",
         "promotion.targets[0].url: invalid type: integer `1`, expected a string"},
        {"packages:\n  allow_unsigned: 'false'",
         "packages.allow_unsigned: invalid type: string \"false\", expected a boolean"},
        {"packages:\n  catalogue_url: ~", "packages.catalogue_url: invalid type: null, expected a string"},
        {"packages:\n  trusted_publishers:\n    - id: 1\n      public_key: k",
         "packages.trusted_publishers[0].id: invalid type: integer `1`, expected a string"},
        // Repeats within one mapping.
        {"promotion:\n  name: a\n  name: a", "promotion: duplicate field `name`"},
        {"promotion:\n  targets:\n    - name: a\n      url: u\n      url: u",
         "promotion.targets[0]: duplicate field `url`"},
        {"packages:\n  trusted_publishers:\n    - id: a\n      id: b\n      public_key: k",
         "packages.trusted_publishers[0]: duplicate field `id`"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error<ReleaseSections>(c.yaml), c.message) << c.yaml;
}

// A secret's value never appears in a reading message.
TEST(PromotionSections, TokenValueStaysOutOfMessages) {
    const std::string message =
        yaml_error<ReleaseSections>("promotion:\n  targets:\n    - name: a\n      url: u\n      token: 123456789");
    EXPECT_EQ(message.find("123456789"), std::string::npos) << message;
    EXPECT_NE(message.find("promotion.targets[0].token: invalid type: integer"), std::string::npos) << message;
}

TEST(PromotionSections, ApproverRoleReadsAsARoleName) {
    struct Case {
        std::string_view written;
        std::optional<iam::Role> role;
    };
    const Case cases[] = {
        {"admin", iam::Role::Admin},
        {" Editor ", iam::Role::Editor},
        {"OPERATOR", iam::Role::Operator},
        {"viewer", iam::Role::Viewer},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"superuser", std::nullopt},
        {"edit or", std::nullopt},
    };
    for (const auto& c : cases) {
        PromotionConfig p;
        p.approver_role = std::string(c.written);
        EXPECT_EQ(p.approver(), c.role) << c.written;
    }
    EXPECT_EQ(PromotionConfig{}.approver(), iam::Role::Admin);
}

TEST(PromotionSections, SameNamesInDifferentEntriesAndUnknownKeys) {
    // Repeated names are a validation matter, not a reading one.
    const auto p = yaml_value<PromotionConfig>(
        "trusted_sources:\n  - {name: dev, public_key: k}\n  - {name: dev, public_key: k, note: x}\n"
        "unknown: [1, 2]");
    EXPECT_EQ(p.trusted_sources.size(), 2u);
    const auto k = yaml_value<PackagesConfig>("mirror: http://x\ncatalogue_url: ' '");
    EXPECT_EQ(k.catalogue_url, " ");
}

// Every key of the release sections, set once in the full configuration
// example.
TEST(ConfigFragment, ReleaseSectionsReadFromTheFragment) {
    const std::string full_text = core::test_support::full_config_text();

    const auto release = release_testing::read_yaml<release_testing::ReleaseSections>(full_text);
    ASSERT_TRUE(release.has_value()) << release.error().with_path();
    ASSERT_TRUE(release->environment.has_value());
    EXPECT_EQ(release->environment->name, "staging");
    EXPECT_TRUE(release->environment->protected_);
    EXPECT_EQ(release->vars.at("plant"), "leeds");
    EXPECT_EQ(release->versions.keep, 50u);
    EXPECT_EQ(release->git.repo, "/var/lib/kelm-loom/flows-repo");
    EXPECT_EQ(release->promotion.approver_role, "editor");
    ASSERT_EQ(release->promotion.targets.size(), 1u);
    EXPECT_EQ(release->promotion.targets[0].environment, "prod");
    EXPECT_TRUE(release->packages.allow_unsigned);
    ASSERT_EQ(release->packages.trusted_publishers.size(), 1u);
    EXPECT_EQ(release->packages.trusted_publishers[0].id, "acme-1");
}

}  // namespace
}  // namespace kelm::release
