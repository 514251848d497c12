/*
 * Pins down how version text is read, ordered, printed and checked against a `requires` entry. The
 * parsing tests are tables of text with the expected value or the full message, and the later
 * tests build their versions through parse_semver, so a parsing failure shows up there as well.
 * Messages are compared whole, which makes their wording part of what a change must keep.
 */
#include "packages/semver.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/program_version.hpp"

namespace kelm::packages {
namespace {

TEST(ParseSemver, ReadsVersions) {
    struct Case {
        const char* text;
        Semver expected;
    };
    // The fourth row is the largest value 64 bits can hold; the refusing test below uses the next
    // number up. The last row has its dash inside the build metadata, where it must not start a
    // pre-release.
    const Case cases[] = {
        {"1.2.3", {1, 2, 3, {}}},
        {" 1.2.3\n", {1, 2, 3, {}}},
        {"0.0.0", {0, 0, 0, {}}},
        {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, {}}},
        {"1.0.0-rc.1", {1, 0, 0, {"rc", "1"}}},
        {"1.0.0-01", {1, 0, 0, {"01"}}},
        {"1.0.0+", {1, 0, 0, {}}},
        {"1.0.0+build+more", {1, 0, 0, {}}},
        {"1.0.0-rc.1+exp.sha.5114f85", {1, 0, 0, {"rc", "1"}}},
        {"1.2.3+build-7", {1, 2, 3, {}}},
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message;
        // This equality compares identifiers as text, so the "1.0.0-01" row also proves that the
        // leading zero is stored as written.
        EXPECT_EQ(*v, c.expected) << c.text;
    }
}

TEST(ParseSemver, RefusesWithItsMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The " 1.2 " row shows that the message quotes the trimmed text, not the raw input.
    const Case cases[] = {
        {"1.2", "'1.2' is not a version like 1.2.3"},
        {"1.2.3.4", "'1.2.3.4' is not a version like 1.2.3"},
        {"v1.2.3", "'v1.2.3' is not a version like 1.2.3"},
        {"1.2.x", "'1.2.x' is not a version like 1.2.3"},
        {"01.2.3", "'01.2.3' is not a version like 1.2.3"},
        {"1.02.3", "'1.02.3' is not a version like 1.2.3"},
        {"", "'' is not a version like 1.2.3"},
        {" 1.2 ", "'1.2' is not a version like 1.2.3"},
        {"18446744073709551616.0.0", "'18446744073709551616.0.0' is not a version like 1.2.3"},
        {"1.0.0-", "'1.0.0-' has an invalid pre-release part"},
        {"1.0.0-rc..1", "'1.0.0-rc..1' has an invalid pre-release part"},
        {"1.0.0-rc_1", "'1.0.0-rc_1' has an invalid pre-release part"},
        // Parts are counted before the pre-release is judged, and that
        // before the numbers.
        {"1.2-rc_1", "'1.2-rc_1' is not a version like 1.2.3"},
        {"a.b.c-rc_1", "'a.b.c-rc_1' has an invalid pre-release part"},
        {"a.b.c-rc.1", "'a.b.c-rc.1' is not a version like 1.2.3"},
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error().message, c.message);
    }
}

TEST(SemverOrder, PrecedenceChain) {
    const std::vector<std::string> chain = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                            "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                            "1.0.1",        "1.1.0",         "2.0.0"};
    // Compares every pair in both directions, and each version with itself. The chain is strictly
    // ascending, so comparing the two indexes gives the expected ordering; a new version must be
    // inserted at its place in that order.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        for (std::size_t j = 0; j < chain.size(); ++j) {
            const auto a = parse_semver(chain[i]).value();
            const auto b = parse_semver(chain[j]).value();
            EXPECT_EQ(Semver::cmp(a, b), i <=> j) << chain[i] << " vs " << chain[j];
        }
    }
    // The leading zero vanishes when the identifier is read as a number but stays in the stored
    // text, so order and equality give different answers.
    const auto zero_one = parse_semver("1.0.0-01").value();
    const auto one = parse_semver("1.0.0-1").value();
    EXPECT_EQ(Semver::cmp(zero_one, one), std::strong_ordering::equal);
    EXPECT_NE(zero_one, one);
    // Build metadata is dropped while parsing, so two builds of one version are equal in every
    // field.
    EXPECT_EQ(parse_semver("1.4.0+a").value(), parse_semver("1.4.0+b").value());
    // Compared as text, "10" would come before "2"; this holds only if the identifiers are read as
    // numbers.
    EXPECT_TRUE(Semver::cmp(parse_semver("1.0.0-2").value(), parse_semver("1.0.0-10").value()) < 0);
    EXPECT_TRUE(Semver::cmp(parse_semver("1.0.0-10").value(), parse_semver("1.0.0-a").value()) < 0);
}

TEST(SemverText, FormatsAndTheRunningVersion) {
    EXPECT_EQ(format_version(parse_semver("2.1.0+build.5").value()), "2.1.0");
    EXPECT_EQ(format_version(parse_semver("1.0.0-rc.1").value()), "1.0.0-rc.1");
    // The round trip works only while kProgramVersion has no build metadata and no surrounding
    // spaces, since neither survives parsing.
    EXPECT_EQ(format_version(program_version()), core::kProgramVersion);
}

TEST(RequiresSatisfied, AgainstTheRunningVersion) {
    const Semver running = parse_semver("2.2.0").value();
    struct Case {
        const char* requires_text;
        bool met;
    };
    // 2.2.0 meets "2.2.0-rc.1" because a release ranks above its own pre-releases. It does not
    // meet "2.3.0-beta", since the minor number decides before the pre-release is looked at.
    const Case cases[] = {{"2.2.0", true},     {">=2.1.0", true},   {" >= 2.1.0 ", true}, {">=>=2.0.0", true},
                          {"2.2.0-rc.1", true}, {"2.2.1", false},    {"2.3.0-beta", false}, {"3.0.0", false},
                          {"2.3.0-rc.1", false}};
    for (const auto& c : cases) {
        auto r = requires_satisfied(c.requires_text, running);
        ASSERT_TRUE(r.has_value()) << c.requires_text;
        EXPECT_EQ(*r, c.met) << c.requires_text;
    }
    // None of these begins with ">=", so requires_satisfied parses the same text as the direct
    // parse_semver call and both messages quote it alike. An entry with that prefix would need its
    // expected message built from the stripped text.
    for (const char* bad : {"^2.0", "<=2.2.0", "abc"}) {
        auto r = requires_satisfied(bad, running);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message, "requires: " + parse_semver(bad).error().message);
    }
    EXPECT_EQ(required_version_text(" >= 2.1.0 "), "2.1.0");
}

}  // namespace
}  // namespace kelm::packages
