/*
 * Runs the settings reader and writer of `JoinNodeSpec` over small JSON texts: one test pins what
 * is written back after a successful read, the other the exact message of each refusal.
 */
#include "nodes/join/join_node_spec.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::join {
namespace {

using core::test_support::expect_form_errors;
using core::test_support::expect_forms;

TEST(JoinNodeSpec, KeepsItsSettingsAsWrittenAndLeavesAbsentOnesOut) {
    // Blanks around " object " survive, so trimming is not the reader's work. The list form goes
    // by position: in ["j", "array", null, "out", 1] the null stands for `pick`, which is then
    // left out.
    expect_forms<JoinNodeSpec>({
        {R"({"id": "j", "merge": " object ", "pick": "metadata.total", "into": "metadata.results", "timeout_ms": 2000})",
         R"({"id":"j","merge":" object ","pick":"metadata.total","into":"metadata.results","timeout_ms":2000})"},
        {R"({"type": "join", "id": "j", "x": 5})", R"({"id":"j"})"},
        // A null counts as absent for every member but `id`.
        {R"({"id": "j", "merge": null, "pick": null, "into": null, "timeout_ms": null})", R"({"id":"j"})"},
        {R"(["j", "array", null, "out", 1])", R"({"id":"j","merge":"array","into":"out","timeout_ms":1})"},
        {R"(["j"])", R"({"id":"j"})"},
    });
}

TEST(JoinNodeSpec, RefusesWithTheReadersMessages) {
    // 2.5 is refused as a wrong type, but -5 as a wrong value. Five members are declared, so the
    // list of six is one too long.
    expect_form_errors<JoinNodeSpec>({
        {R"({"merge": "array"})", "missing field `id`"},
        {R"({"id": null})", "id: invalid type: null, expected a string"},
        {R"({"id": "j", "pick": "a", "pick": "b"})", "duplicate field `pick`"},
        {R"({"id": "j", "timeout_ms": 2.5})", "timeout_ms: invalid type: floating point `2.5`, expected u64"},
        {R"({"id": "j", "timeout_ms": -5})", "timeout_ms: invalid value: integer `-5`, expected u64"},
        {R"({"id": "j", "merge": true})", "merge: invalid type: boolean `true`, expected a string"},
        {R"([])", "invalid length 0, expected struct JoinNodeSpec with 5 elements"},
        {R"(["j", null, null, null, null, null])", "invalid length 6, expected fewer elements in array",
         "trailing characters"},
    });
}

}  // namespace
}  // namespace kelm::pipeline::nodes::join
