#include "release/environment_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "release/release_test_support.hpp"

namespace kelm::release {
namespace {

using release_testing::ReleaseSections;
using release_testing::yaml_error;
using release_testing::yaml_value;

TEST(EnvironmentSections, EmptyMappingsGiveTheDefaults) {
    EXPECT_EQ(core::write_json_text(yaml_value<EnvironmentConfig>("{}")), R"({"name":"","protected":false})");
    EXPECT_EQ(core::write_json_text(yaml_value<VersionsConfig>("{}")), R"({})");
    EXPECT_EQ(core::write_json_text(yaml_value<GitConfig>("{}")), R"({"auto_commit":false})");
}

TEST(EnvironmentSections, AbsentAndNullSections) {
    struct Case {
        std::string_view yaml;
        bool has_environment;
    };
    const Case cases[] = {
        {"other: 1", false},
        {"environment:", false},
        {"environment: ~\nversions: ~\ngit: ~\nvars: ~", false},
        {"versions:\ngit:\nvars:", false},
        // A mapping, even an empty one, configures an environment (whose
        // empty name validation then refuses).
        {"environment: {}", true},
        {"environment:\n  protected: true", true},
    };
    for (const auto& c : cases) {
        const auto s = yaml_value<ReleaseSections>(c.yaml);
        EXPECT_EQ(s.environment.has_value(), c.has_environment) << c.yaml;
        EXPECT_TRUE(s.vars.empty()) << c.yaml;
        EXPECT_EQ(s.versions, VersionsConfig{}) << c.yaml;
        EXPECT_EQ(s.git, GitConfig{}) << c.yaml;
    }
    const auto only_protected = yaml_value<ReleaseSections>("environment:\n  protected: true");
    ASSERT_TRUE(only_protected.environment.has_value());
    EXPECT_EQ(only_protected.environment->name, "");
    EXPECT_TRUE(only_protected.environment->protected_);
}

TEST(EnvironmentSections, ReadsEveryKey) {
    const auto s = yaml_value<ReleaseSections>(R"(
environment:
  name: dev-line_1
  color: " #a1b2c3 "
  protected: true
vars:
  plant: Leeds
  code: "042"
  answer: yes
versions:
  keep: 18446744073709551615
git:
  auto_commit: true
  repo: /srv/flows
)");
    ASSERT_TRUE(s.environment.has_value());
    EXPECT_EQ(*s.environment, (EnvironmentConfig{"dev-line_1", " #a1b2c3 ", true}));
    EXPECT_EQ(s.vars, (Vars{{"answer", "yes"}, {"code", "042"}, {"plant", "Leeds"}}));
    EXPECT_EQ(s.versions.keep, UINT64_MAX);
    EXPECT_EQ(s.git, (GitConfig{true, "/srv/flows"}));
    EXPECT_EQ(core::write_json_text(*s.environment), R"({"name":"dev-line_1","color":" #a1b2c3 ","protected":true})");
    EXPECT_EQ(core::write_json_text(s.git), R"({"auto_commit":true,"repo":"/srv/flows"})");
}

TEST(EnvironmentSections, VariablesKeepAscendingNameOrder) {
    const auto s = yaml_value<ReleaseSections>("vars:\n  zeta: '1'\n  Alpha: '2'\n  alpha: '3'\n  _x: ''");
    std::string order;
    for (const auto& [k, v] : s.vars) order += k + "=" + v + ";";
    EXPECT_EQ(order, "Alpha=2;_x=;alpha=3;zeta=1;");
}

TEST(EnvironmentSections, NullKeysInsideTheSections) {
    const auto s =
        yaml_value<ReleaseSections>("environment:\n  name: prod\n  color: ~\nversions:\n  keep: ~\ngit:\n  repo:");
    ASSERT_TRUE(s.environment.has_value());
    EXPECT_EQ(s.environment->color, std::nullopt);
    EXPECT_EQ(s.versions.keep, std::nullopt);
    EXPECT_EQ(s.git.repo, std::nullopt);
}

TEST(EnvironmentSections, ReadingErrors) {
    struct Case {
        std::string_view yaml;
        std::string_view message;
    };
    const Case cases[] = {
        {"environment: prod", "environment: invalid type: string \"prod\", expected struct EnvironmentConfig"},
        {"environment: [a]", "environment: invalid type: sequence, expected struct EnvironmentConfig"},
        {"versions: 5", "versions: invalid type: integer `5`, expected struct VersionsConfig"},
        {"git: true", "git: invalid type: boolean `true`, expected struct GitConfig"},
        {"vars: [a, b]", "vars: invalid type: sequence, expected a map"},
        {"vars: x", "vars: invalid type: string \"x\", expected a map"},
        {"environment:\n  name: ~", "environment.name: invalid type: null, expected a string"},
        {"environment:\n  name: 123", "environment.name: invalid type: integer `123`, expected a string"},
        {"environment:\n  color: 0xff", "environment.color: invalid type: integer `255`, expected a string"},
        {"environment:\n  protected: 'true'",
         "environment.protected: invalid type: string \"true\", expected a boolean"},
        {"environment:\n  protected: yes", "environment.protected: invalid type: string \"yes\", expected a boolean"},
        {"environment:\n  protected: ~", "environment.protected: invalid type: null, expected a boolean"},
        {"environment:\n  name: dev\n  name: dev", "environment: duplicate field `name`"},
        {"vars:\n  a: 1", "vars.a: invalid type: integer `1`, expected a string"},
        {"vars:\n  a: true", "vars.a: invalid type: boolean `true`, expected a string"},
        {"vars:\n  a: ~", "vars.a: invalid type: null, expected a string"},
        {"vars:\n  a: [x]", "vars.a: invalid type: sequence, expected a string"},
        {"versions:\n  keep: -1", "versions.keep: invalid value: integer `-1`, expected u64"},
        {"versions:\n  keep: 1.0", "versions.keep: invalid type: floating point `1.0`, expected u64"},
        {"versions:\n  keep: '5'", "versions.keep: invalid type: string \"5\", expected u64"},
        {"versions:\n  keep: 18446744073709551616",
         "versions.keep: invalid value: integer `18446744073709551616`, expected u64"},
        {"git:\n  auto_commit: 1", "git.auto_commit: invalid type: integer `1`, expected a boolean"},
        {"git:\n  repo: 5", "git.repo: invalid type: integer `5`, expected a string"},
        {"git:\n  repo: a\n  repo: a", "git: duplicate field `repo`"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error<ReleaseSections>(c.yaml), c.message) << c.yaml;
}

TEST(EnvironmentSections, UnknownKeysAreIgnoredAndRepeatsCountPerMapping) {
    const auto s = yaml_value<ReleaseSections>(R"(
environment:
  name: dev
  colour: [not, read]
  badge: !weird {x: 1}
versions:
  keep: 3
  name: dev
git:
  auto_commit: false
  branch: main
)");
    ASSERT_TRUE(s.environment.has_value());
    EXPECT_EQ(s.environment->name, "dev");
    EXPECT_EQ(s.versions.keep, 3u);
    EXPECT_FALSE(s.git.auto_commit);
}

}  // namespace
}  // namespace kelm::release
