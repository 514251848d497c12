#include "nodes/event/event_node_spec.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::event {
namespace {

using core::test_support::expect_form_errors;
using core::test_support::expect_forms;

// Templates are kept as written, blanks included: a blank one counts as
// absent only when the flow is checked.
TEST(EventNodeSpec, KeepsTemplatesAsWrittenAndLeavesAbsentOnesOut) {
    expect_forms<EventNodeSpec>({
        {R"({"id": "e", "event_type": "payment.confirmed", "source": "erp", "event_id": "${order.id}",
             "occurred_at": "${paid_at}", "subject": "order ${order.id}", "correlation_id": "${order.case}",
             "data_from": "order"})",
         R"({"id":"e","event_type":"payment.confirmed","source":"erp","event_id":"${order.id}",)"
         R"("occurred_at":"${paid_at}","subject":"order ${order.id}","correlation_id":"${order.case}",)"
         R"("data_from":"order"})"},
        {R"({"type": "event", "id": "e", "event_type": "order.placed"})", R"({"id":"e","event_type":"order.placed"})"},
        {R"({"id": "e", "event_type": "order.placed", "subject": "  ", "event_id": null, "source": null})",
         R"({"id":"e","event_type":"order.placed","subject":"  "})"},
        {R"(["e", "order.placed", null, null, null, null, "${case}"])",
         R"({"id":"e","event_type":"order.placed","correlation_id":"${case}"})"},
    });
}

TEST(EventNodeSpec, RefusesWithTheReadersMessages) {
    expect_form_errors<EventNodeSpec>({
        {R"({"event_type": "order.placed"})", "missing field `id`"},
        {R"({"id": "e"})", "missing field `event_type`"},
        {R"({"id": "e", "event_type": null})", "event_type: invalid type: null, expected a string"},
        {R"({"id": "e", "event_type": "a.b", "source": "x", "source": "y"})", "duplicate field `source`"},
        {R"({"id": "e", "event_type": "a.b", "data_from": ["order"]})",
         "data_from: invalid type: sequence, expected a string"},
        {R"({"id": "e", "event_type": "a.b", "occurred_at": 1700000000})",
         "occurred_at: invalid type: integer `1700000000`, expected a string"},
        {R"(["e"])", "invalid length 1, expected struct EventNodeSpec with 8 elements"},
        {R"(["e", "a.b", null, null, null, null, null, null, null])",
         "invalid length 9, expected fewer elements in array", "trailing characters"},
    });
}

}  // namespace
}  // namespace kelm::pipeline::nodes::event
