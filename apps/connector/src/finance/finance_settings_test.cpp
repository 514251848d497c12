/*
 * Reads the finance settings from YAML snippets and compares the records, the written JSON or the
 * exact error text. Together the tests fix what falls back to a default, what is kept unjudged and
 * what loading refuses.
 */
#include "finance/finance_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::finance {
namespace {

using core::test_support::read_yaml;
using core::test_support::yaml_error_without_position;

// On a read error the expectation fails and defaults are returned, so the caller's own checks
// still run.
FinanceConfig finance_of(const char* yaml) {
    auto r = read_yaml<FinanceConfig>(yaml);
    EXPECT_TRUE(r) << yaml << ": " << (r ? "" : r.error().with_path());
    return r ? std::move(*r) : FinanceConfig{};
}

TEST(FinanceConfig, EmptyNullAndPartialMappingsGiveDefaultsPerKey) {
    // The unset `timezone` has no key in the written text, while the empty `approver_users` list
    // is written as [].
    EXPECT_EQ(core::write_json_text(FinanceConfig{}),
              R"({"cases":{"auto_clear":true,"digest":{"enabled":true,"time":"08:00","weekdays_only":false}},)"
              R"("approvals":{"sweep_secs":5,"max_resume_attempts":5},)"
              R"("go_live":{"approver_role":"admin","approver_users":[],"ttl_hours":72}})");
    // Null sections and a null user list count as absent, and the misspelt key `tme` is ignored,
    // leaving the default time in place.
    for (const char* yaml : {"{}", "~", "cases:\napprovals:\ngo_live:\n", "cases: {digest: {}}\n",
                             "go_live: {approver_users: ~}\n", "cases: {digest: {tme: '9:00'}}\n"})
        EXPECT_EQ(finance_of(yaml), FinanceConfig{}) << yaml;
}

TEST(FinanceConfig, ReadsValuesAsWritten) {
    const auto f = finance_of(R"(
cases:
  auto_clear: false
  digest: {enabled: false, time: "7:30", timezone: "  ", weekdays_only: true}
approvals: {sweep_secs: 0, max_resume_attempts: 101}
go_live: {approver_role: " Editor ", approver_users: [Alice, bob@example.com], ttl_hours: 8761}
)");
    // Blanks, letter case and a one-digit hour survive loading, so code using these settings has
    // to normalise them itself.
    EXPECT_FALSE(f.cases.auto_clear);
    EXPECT_EQ(f.cases.digest, (DigestConfig{false, "7:30", "  ", true}));
    // Ranges and role names are judged after loading.
    EXPECT_EQ(f.approvals, (ApprovalsConfig{0, 101}));
    EXPECT_EQ(f.go_live.approver_role, " Editor ");
    EXPECT_EQ(f.go_live.approver_users, (std::vector<std::string>{"Alice", "bob@example.com"}));
    EXPECT_EQ(f.go_live.ttl_hours, 8761u);
}

// Loading checks kinds and integer widths, not meaning.
TEST(FinanceConfig, RefusesWrongKindsRangesAndRepeats) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    // Quoted numbers and booleans are not converted. 4294967296 is one more than a u32 can hold. A
    // null role is refused, unlike a null user list, and a repeated key is an error rather than
    // the last one winning.
    const Case cases[] = {
        {"approvals: {sweep_secs: -1}", "approvals.sweep_secs: invalid value: integer `-1`, expected u64"},
        {"approvals: {sweep_secs: '5'}", "approvals.sweep_secs: invalid type: string \"5\", expected u64"},
        {"approvals: {max_resume_attempts: 4294967296}",
         "approvals.max_resume_attempts: invalid value: integer `4294967296`, expected u32"},
        {"cases: {auto_clear: 'true'}", "cases.auto_clear: invalid type: string \"true\", expected a boolean"},
        {"cases: {digest: {time: 800}}", "cases.digest.time: invalid type: integer `800`, expected a string"},
        {"cases: {digest: {timezone: 7}}", "cases.digest.timezone: invalid type: integer `7`, expected a string"},
        {"go_live: {approver_users: alice}",
         "go_live.approver_users: invalid type: string \"alice\", expected a sequence"},
        {"go_live: {approver_role: ~}", "go_live.approver_role: invalid type: null, expected a string"},
        {"go_live: 3", "go_live: invalid type: integer `3`, expected struct GoLiveConfig"},
        {"cases: {digest: []}", "cases.digest: invalid type: sequence, expected struct DigestConfig"},
        {"go_live: {ttl_hours: 1, ttl_hours: 2}", "go_live: duplicate field `ttl_hours`"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error_without_position<FinanceConfig>(c.yaml), c.message) << c.yaml;
}

}  // namespace
}  // namespace kelm::finance
