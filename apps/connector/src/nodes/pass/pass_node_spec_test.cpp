/*
 * Pins down what the pass node's settings reader accepts, what is written back and the exact error
 * texts.
 */
#include "nodes/pass/pass_node_spec.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::pass {
namespace {

using core::test_support::expect_form_errors;
using core::test_support::expect_forms;

// Each pair is an input and the form expected after writing. The bare array works because the
// record sets array_form, with the id as its first and only element.
TEST(PassNodeSpec, KeepsOnlyItsIdFromTheNodeObject) {
    expect_forms<PassNodeSpec>({
        {R"({"id": "p"})", R"({"id":"p"})"},
        // The node object's type, canvas place and flow are not pass settings.
        {R"({"type": "pass", "id": "p", "x": 120, "y": 40, "flow": "main"})", R"({"id":"p"})"},
        {R"(["p"])", R"({"id":"p"})"},
    });
}

// A null or numeric id is refused, not converted, and an array must hold exactly one element.
TEST(PassNodeSpec, RefusesWithTheReadersMessages) {
    expect_form_errors<PassNodeSpec>({
        {R"({"type": "pass"})", "missing field `id`"},
        {R"({"id": "p", "id": "q"})", "duplicate field `id`"},
        {R"({"id": 7})", "id: invalid type: integer `7`, expected a string"},
        {R"({"id": null})", "id: invalid type: null, expected a string"},
        {R"("p")", "invalid type: string \"p\", expected struct PassNodeSpec"},
        {R"([])", "invalid length 0, expected struct PassNodeSpec with 1 element"},
        {R"(["p", "q"])", "invalid length 2, expected fewer elements in array", "trailing characters"},
    });
}

}  // namespace
}  // namespace kelm::pipeline::nodes::pass
