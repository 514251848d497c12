/*
 * Runs the printer settings check over a table of settings, each with the exact error expected or
 * an empty text when it must pass. Several rows break more than one rule at once, which is how the
 * order of the checks is held in place: moving a check changes which message comes first.
 */
#include "nodes/printer/printer_node_check.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::printer {
namespace {

// The row with only a blank line target also lacks content, yet must report the blank target.
// Likewise the blank jobs_from with a message must report the target and not the extra message.
TEST(PrinterNodeCheck, RulesApplyInTheirOrder) {
    struct Case {
        const char* settings;
        const char* error;  // empty: passes
    };
    // The rows that pass show that a counter or fields_from alone is enough content for a printer
    // target, and that jobs_from needs none.
    const Case cases[] = {
        {R"({"id": "p", "printer": "zebra-1", "message": "label"})", ""},
        {R"({"id": "p", "line": "L1", "fields": {"sku": "${sku}"}})", ""},
        {R"({"id": "p", "printer": "zebra-1", "fields_from": "labels"})", ""},
        {R"({"id": "p", "printer": "zebra-1", "counter": "reset"})", ""},
        {R"({"id": "p", "jobs_from": "jobs"})", ""},
        {R"({"id": "p", "jobs_from": "jobs", "timeout_ms": 5})", ""},
        {R"({"id": "p", "message": "label"})", "printer node 'p': set a target: `printer`, `line` or `jobs_from`"},
        {R"({"id": "p", "printer": "a", "line": "b", "message": "m"})",
         "printer node 'p': use exactly one of `printer`, `line`, `jobs_from`"},
        // Counted before any target is looked at, even when both are blank.
        {R"({"id": "p", "printer": " ", "jobs_from": ""})",
         "printer node 'p': use exactly one of `printer`, `line`, `jobs_from`"},
        {R"({"id": "p", "printer": "a", "line": "b", "jobs_from": "c"})",
         "printer node 'p': use exactly one of `printer`, `line`, `jobs_from`"},
        // A blank target is refused before the content is looked at.
        {R"({"id": "p", "line": "  "})", "printer node 'p': the target must not be empty"},
        {R"({"id": "p", "printer": ""})", "printer node 'p': the target must not be empty"},
        {R"({"id": "p", "jobs_from": " \t", "message": "m"})", "printer node 'p': the target must not be empty"},
        {R"({"id": "p", "jobs_from": "jobs", "counter": "reset"})",
         "printer node 'p': `jobs_from` carries its own message/fields: drop message/fields/fields_from/counter"},
        {R"({"id": "p", "jobs_from": "jobs", "fields": {"a": "b"}})",
         "printer node 'p': `jobs_from` carries its own message/fields: drop message/fields/fields_from/counter"},
        {R"({"id": "p", "printer": "zebra-1"})",
         "printer node 'p': set a `message` and/or `fields` (templates) to print"},
        {R"({"id": "p", "printer": "zebra-1", "fields": {}})",
         "printer node 'p': set a `message` and/or `fields` (templates) to print"},
        {R"({"id": "p", "printer": "zebra-1", "message": "m", "timeout_ms": 0})",
         "printer node 'p': timeout_ms must be non-zero"},
    };
    for (const auto& c : cases) {
        // The settings go through the reader first, so each row must be readable: a row that the
        // reader refuses would never reach the check being tested.
        const auto spec = core::test_support::yaml_value<PrinterNodeSpec>(c.settings);
        const auto checked = check_printer_node(spec);
        // An error is read only in the message of a failed expectation, where the result does hold
        // one.
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(checked) << c.settings << ": " << checked.error().message;
        } else {
            // Without an error there is no message to compare, so the test stops at the first such
            // row.
            ASSERT_FALSE(checked) << c.settings;
            EXPECT_EQ(checked.error().message, c.error) << c.settings;
        }
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::printer
