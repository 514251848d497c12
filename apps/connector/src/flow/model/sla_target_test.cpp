/*
 * Feeds JSON values to SlaTarget::from_value and compares either the members read or the first
 * error message. A table covers accepted values, range refusals and reading failures in turn.
 * Values that JSON text cannot express are built directly in memory by the last test.
 */
#include "flow/model/sla_target.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::model {
namespace {

using nlohmann::json;

// Folds a result into one string so that a table row can hold either case. The message is enough,
// because from_value has already written the path of a reading error into it.
std::string outcome(const json& value) {
    auto r = SlaTarget::from_value(value);
    return r ? "ok" : r.error().message;
}

TEST(SlaTarget, ReadsTheFourMembersAsGiven) {
    // The unknown key "owner" must not disturb the reading, and the integer 800 must arrive as the
    // double 800.0.
    auto r = SlaTarget::from_value(
        json::parse(R"({"latency_p95_ms": 800, "success_rate": 99.5, "window_minutes": 15, "min_requests": 20,)"
                    R"( "owner": "ops"})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (SlaTarget{800.0, 99.5, 15u, 20u}));
    // Nothing is filled in; a null member is absent.
    auto only_rate = SlaTarget::from_value(json::parse(R"({"success_rate": 0.995, "window_minutes": null})"));
    ASSERT_TRUE(only_rate);
    // The rate stays 0.995 and is not scaled to 99.5; a fraction and a percentage are both kept as
    // written.
    EXPECT_EQ(*only_rate, (SlaTarget{std::nullopt, 0.995, std::nullopt, std::nullopt}));
}

// The steps run in order: reading, latency, success rate, window and
// requests, then at least one target.
TEST(SlaTarget, RefusesWithTheFirstFailingStep) {
    const std::string percentage =
        "`sla.success_rate` must be a percentage above 0 and at most 100 (or a fraction up to 1)";
    const std::string latency = "`sla.latency_p95_ms` must be a positive number of milliseconds";
    const std::string at_least_one = "`sla.window_minutes` and `sla.min_requests` must be at least 1";
    const std::string needs = "`sla` needs `latency_p95_ms` and/or `success_rate`";
    struct Case {
        std::string_view json_text;
        std::string expected;
    };
    // Rows with two faults pin the order of the checks: a latency of -3 with a rate of 0 reports
    // the latency, and a zero window without any target reports the window. The largest u32 and
    // u64 values, 4294967295 and 18446744073709551615, are accepted. One more than the former
    // fails while reading, so its message has the "invalid `sla`: " prefix that the range messages
    // lack.
    const Case cases[] = {
        {R"({"success_rate": 99.5})", "ok"},
        {R"({"success_rate": 0.995})", "ok"},
        {R"({"success_rate": 100})", "ok"},
        {R"({"success_rate": 0})", percentage},
        {R"({"success_rate": 100.5})", percentage},
        {R"({"success_rate": -1})", percentage},
        {R"({"latency_p95_ms": 0.5})", "ok"},
        {R"({"latency_p95_ms": 0})", latency},
        {R"({"latency_p95_ms": -3, "success_rate": 0})", latency},
        {R"({"latency_p95_ms": 800, "owner": "ops"})", "ok"},
        {R"({"latency_p95_ms": 800, "window_minutes": 4294967295, "min_requests": 18446744073709551615})", "ok"},
        {R"({"success_rate": 0, "window_minutes": 0})", percentage},
        {R"({"latency_p95_ms": 800, "window_minutes": 0})", at_least_one},
        {R"({"latency_p95_ms": 800, "min_requests": 0})", at_least_one},
        {R"({"window_minutes": 0})", at_least_one},
        {R"({})", needs},
        {R"({"window_minutes": 5, "min_requests": 1})", needs},
        {R"({"latency_p95_ms": null, "success_rate": null})", needs},
        // Reading failures, with the reader's message.
        {R"(null)", "invalid `sla`: invalid type: null, expected struct SlaTarget"},
        {R"("fast")", "invalid `sla`: invalid type: string \"fast\", expected struct SlaTarget"},
        {R"([800])", "invalid `sla`: invalid type: sequence, expected struct SlaTarget"},
        {R"({"latency_p95_ms": "800"})", "invalid `sla`: latency_p95_ms: invalid type: string \"800\", expected f64"},
        {R"({"success_rate": 99, "window_minutes": -1})",
         "invalid `sla`: window_minutes: invalid value: integer `-1`, expected u32"},
        {R"({"success_rate": 99, "window_minutes": 1.5})",
         "invalid `sla`: window_minutes: invalid type: floating point `1.5`, expected u32"},
        {R"({"success_rate": 99, "window_minutes": 4294967296})",
         "invalid `sla`: window_minutes: invalid value: integer `4294967296`, expected u32"},
        {R"({"success_rate": 99, "min_requests": -5})",
         "invalid `sla`: min_requests: invalid value: integer `-5`, expected u64"},
    };
    // The JSON text is printed on a mismatch, which identifies the failing row.
    for (const auto& c : cases) EXPECT_EQ(outcome(json::parse(c.json_text)), c.expected) << c.json_text;
}

// A value built in memory may hold what JSON text cannot.
TEST(SlaTarget, RefusesTargetsThatAreNotFinite) {
    const double inf = std::numeric_limits<double>::infinity();
    // Any ordered comparison with NaN is false, so `> 0` refuses it as well; infinity is the
    // latency that depends on the finiteness test.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The inner braces hold a key and its value, which the library turns into an object with one
    // member.
    EXPECT_EQ(outcome(json{{"latency_p95_ms", inf}}), "`sla.latency_p95_ms` must be a positive number of milliseconds");
    EXPECT_EQ(outcome(json{{"latency_p95_ms", nan}}), "`sla.latency_p95_ms` must be a positive number of milliseconds");
    EXPECT_EQ(outcome(json{{"success_rate", nan}}),
              "`sla.success_rate` must be a percentage above 0 and at most 100 (or a fraction up to 1)");
}

}  // namespace
}  // namespace kelm::pipeline::model
