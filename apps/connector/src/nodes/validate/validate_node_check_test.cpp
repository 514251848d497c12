/*
 * Runs the settings check on specs read from YAML and compares the first message, or "ok", with
 * the expected text.
 */
#include "nodes/validate/validate_node_check.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::validate {
namespace {

TEST(CheckValidateNode, RefusesWithTheFirstFailingRule) {
    struct Case {
        std::string_view yaml;
        std::string_view expected;  // "ok" or the message
    };
    // The row with both `payment` and `.data` breaks two rules and gets only the schema message,
    // which fixes the order of the checks. `payment.1st` shows that a dot is not enough: a part
    // may not start with a digit. The quoted empty path is present, hence refused.
    const Case cases[] = {
        {"{id: v, schema: payment.confirmed}", "ok"},
        {"{id: v, schema: payment.confirmed, path: data}", "ok"},
        {"{id: v, schema: payment.confirmed, path: order.lines, on_invalid: drop}", "ok"},
        {"{id: v, schema: payment, path: .data}",
         "`schema` 'payment' must be an event type name like `payment.confirmed`"},
        {"{id: v, schema: payment.1st}", "`schema` 'payment.1st' must be an event type name like `payment.confirmed`"},
        {"{id: v, schema: payment.confirmed, path: .data}",
         "`path` '.data' is not a dot-path like `order.cost_centre`"},
        {"{id: v, schema: payment.confirmed, path: ''}", "`path` '' is not a dot-path like `order.cost_centre`"},
        {"{id: v, schema: payment.confirmed, path: 'data.'}",
         "`path` 'data.' is not a dot-path like `order.cost_centre`"},
    };
    for (const auto& c : cases) {
        auto spec = core::test_support::read_yaml<ValidateNodeSpec>(c.yaml);
        // Every row must be readable, the refused ones too, so a failure here is the reader's and
        // not the check's.
        ASSERT_TRUE(spec) << c.yaml << ": " << spec.error().message;
        auto r = check_validate_node(*spec);
        EXPECT_EQ(r ? std::string("ok") : r.error().message, c.expected) << c.yaml;
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::validate
