#include "nodes/filter/filter_node_spec.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::filter {
namespace {

using core::test_support::expect_form_errors;
using core::test_support::expect_forms;

// The condition is compiled later exactly as written, so the reader keeps
// it unchanged, blanks and all; an empty one is the compiler's to refuse.
TEST(FilterNodeSpec, KeepsTheConditionAsWritten) {
    expect_forms<FilterNodeSpec>({
        {R"({"id": "f", "when": "metadata.temp > 80"})", R"({"id":"f","when":"metadata.temp > 80"})"},
        {R"({"when": "  false ", "type": "filter", "id": "f", "x": 1})", R"({"id":"f","when":"  false "})"},
        {R"({"id": "f", "when": ""})", R"({"id":"f","when":""})"},
        {R"(["f", "true"])", R"({"id":"f","when":"true"})"},
    });
}

TEST(FilterNodeSpec, RefusesWithTheReadersMessages) {
    expect_form_errors<FilterNodeSpec>({
        {R"({"when": "true"})", "missing field `id`"},
        {R"({"id": "f"})", "missing field `when`"},
        {R"({"id": "f", "when": "a", "when": "b"})", "duplicate field `when`"},
        {R"({"id": "f", "when": true})", "when: invalid type: boolean `true`, expected a string"},
        {R"({"id": "f", "when": null})", "when: invalid type: null, expected a string"},
        {R"(["f"])", "invalid length 1, expected struct FilterNodeSpec with 2 elements"},
        {R"(["f", "true", "x"])", "invalid length 3, expected fewer elements in array", "trailing characters"},
    });
}

}  // namespace
}  // namespace kelm::pipeline::nodes::filter
