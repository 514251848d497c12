/*
 * Pins down the event node's settings check and its template parsing, using short YAML specs read
 * through spec_of. The first test compares whole error messages, so a change of wording or of rule
 * order shows up; the second looks into the parsed templates.
 */
#include "nodes/event/event_node_check.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::event {
namespace {

using core::test_support::read_yaml;

// Unreadable YAML is recorded as a failure and the test goes on with a default spec. The streamed
// text is evaluated only when the expectation fails, so error() is not touched on success.
EventNodeSpec spec_of(std::string_view yaml) {
    auto spec = read_yaml<EventNodeSpec>(yaml);
    EXPECT_TRUE(spec) << yaml << ": " << spec.error().message;
    return spec ? *spec : EventNodeSpec{};
}

// Rules run in the order event_type, data_from, then the templates in the
// order source, event_id, occurred_at, subject, correlation_id.
TEST(CheckEventNode, RefusesWithTheFirstFailingRule) {
    struct Case {
        std::string_view yaml;
        std::string_view expected;  // "ok" or the message
    };
    // Rows with two broken settings fix the order: 'payment' with an empty data_from must give the
    // event_type message, and swapping the two rules would fail that row. A subject of one blank
    // passes.
    const Case cases[] = {
        {"{id: e, event_type: payment.confirmed}", "ok"},
        {"{id: e, event_type: payment.confirmed, data_from: order.lines, source: 'pos:${outlet}', subject: ' '}", "ok"},
        {"{id: e, event_type: payment, data_from: ''}",
         "`event_type` 'payment' must be an event type name like `payment.confirmed`"},
        {"{id: e, event_type: Payment.confirmed}",
         "`event_type` 'Payment.confirmed' must be an event type name like `payment.confirmed`"},
        // Taken as written: blanks around the name are not trimmed away.
        {"{id: e, event_type: ' payment.confirmed'}",
         "`event_type` ' payment.confirmed' must be an event type name like `payment.confirmed`"},
        // Present but empty is checked, not taken as absent.
        {"{id: e, event_type: payment.confirmed, data_from: ''}",
         "`data_from` '' is not a dot-path like `order.cost_centre`"},
        {"{id: e, event_type: payment.confirmed, data_from: 'a..b', source: '${'}",
         "`data_from` 'a..b' is not a dot-path like `order.cost_centre`"},
        {"{id: e, event_type: payment.confirmed, source: '${', event_id: '${'}",
         "`source` has an unterminated `${` in '${'"},
        {"{id: e, event_type: payment.confirmed, event_id: ' id-${} ', occurred_at: '${'}",
         "`event_id` has an empty `${}` placeholder in 'id-${}'"},
        {"{id: e, event_type: payment.confirmed, occurred_at: '${at', subject: '${'}",
         "`occurred_at` has an unterminated `${` in '${at'"},
        {"{id: e, event_type: payment.confirmed, subject: '${s', correlation_id: '${'}",
         "`subject` has an unterminated `${` in '${s'"},
        {"{id: e, event_type: payment.confirmed, correlation_id: '${c'}",
         "`correlation_id` has an unterminated `${` in '${c'"},
    };
    for (const auto& c : cases) {
        auto r = check_event_node(spec_of(c.yaml));
        // Turning success into "ok" lets both results share one column; the YAML in the output
        // names the row.
        EXPECT_EQ(r ? std::string("ok") : r.error().message, c.expected) << c.yaml;
    }
}

TEST(EventNodeTemplates, ParsesTheTrimmedTextsOfTheGivenOnes) {
    auto r = event_node_templates(
        spec_of("{id: e, event_type: payment.confirmed, source: ' pos:${outlet} ', event_id: '  ', "
                "occurred_at: '${paid_at}', subject: fixed}"));
    // An assertion, not an expectation, because the lines below dereference r.
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->source);
    // The setting was ' pos:${outlet} ': the leading blank is gone from the literal, and no
    // literal is left after the placeholder.
    EXPECT_EQ(r->source->parts(), (std::vector<TemplatePart>{{TemplatePart::Kind::literal, "pos:"},
                                                             {TemplatePart::Kind::placeholder, "outlet"}}));
    // Two blanks trim to nothing and count as not given, so the node would make its own id.
    EXPECT_EQ(r->event_id, std::nullopt);
    ASSERT_TRUE(r->occurred_at);
    EXPECT_EQ(r->occurred_at->placeholder_count(), 1u);
    // No placeholder is needed.
    ASSERT_TRUE(r->subject);
    EXPECT_EQ(r->subject->placeholder_count(), 0u);
    // Never given at all, with the same result as the blank event_id.
    EXPECT_EQ(r->correlation_id, std::nullopt);
}

}  // namespace
}  // namespace kelm::pipeline::nodes::event
