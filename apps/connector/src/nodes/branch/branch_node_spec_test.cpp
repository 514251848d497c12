/*
 * Pins how a branch node's settings are read from JSON and written back, and the exact messages
 * for input the reader refuses. Both tests hand tables of text pairs to shared helpers: accepted
 * input beside its expected written form, refused input beside its error. The texts depend on the
 * names, order and required marks in the record descriptions, so a change there shows up here.
 */
#include "nodes/branch/branch_node_spec.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::branch {
namespace {

using core::test_support::expect_form_errors;
using core::test_support::expect_forms;

TEST(BranchNodeSpec, KeepsTheRulesInTheirOrder) {
    // The written form is an object with its members in declared order, whatever form came in. The
    // rule given as `when`, `label`, `port` comes back as `port`, `when` without the label, and
    // the array row fills the members by position.
    expect_forms<BranchNodeSpec>({
        {R"({"id": "b", "branches": [{"port": "hot", "when": "t > 80"}, {"port": "else", "when": "true"}]})",
         R"({"id":"b","branches":[{"port":"hot","when":"t > 80"},{"port":"else","when":"true"}]})"},
        // A port named twice stays twice; the compiler decides what it means.
        {R"({"id": "b", "branches": [{"port": "a", "when": "x"}, {"port": "a", "when": "y"}]})",
         R"({"id":"b","branches":[{"port":"a","when":"x"},{"port":"a","when":"y"}]})"},
        // No rules: every record leaves on "else".
        {R"({"type": "branch", "id": "b", "branches": []})", R"({"id":"b","branches":[]})"},
        {R"({"id": "b", "branches": [{"when": "x", "label": "hot one", "port": "hot"}]})",
         R"({"id":"b","branches":[{"port":"hot","when":"x"}]})"},
        {R"(["b", [["hot", "t > 80"]]])", R"({"id":"b","branches":[{"port":"hot","when":"t > 80"}]})"},
    });
}

TEST(BranchNodeSpec, RefusesWithTheReadersMessages) {
    // An absent or null list is refused, although an empty one is accepted above. The prefix
    // locates the fault, counting rules from zero: a second rule without `port` reports
    // branches[1], and a wrong type adds the member, as in branches[0].port.
    expect_form_errors<BranchNodeSpec>({
        {R"({"branches": []})", "missing field `id`"},
        {R"({"id": "b"})", "missing field `branches`"},
        {R"({"id": "b", "branches": null})", "branches: invalid type: null, expected a sequence"},
        {R"({"id": "b", "branches": {"port": "a", "when": "x"}})", "branches: invalid type: map, expected a sequence"},
        {R"({"id": "b", "branches": [], "branches": []})", "duplicate field `branches`"},
        {R"({"id": "b", "branches": [{"port": "a"}]})", "branches[0]: missing field `when`"},
        {R"({"id": "b", "branches": [{"port": "a", "when": "x"}, {"when": "y"}]})",
         "branches[1]: missing field `port`"},
        {R"({"id": "b", "branches": [{"port": "a", "port": "c", "when": "x"}]})",
         "branches[0]: duplicate field `port`"},
        {R"({"id": "b", "branches": [{"port": 1, "when": "x"}]})",
         "branches[0].port: invalid type: integer `1`, expected a string"},
        {R"({"id": "b", "branches": [["a"]]})",
         "branches[0]: invalid length 1, expected struct BranchRule with 2 elements"},
        {R"({"id": "b", "branches": ["a"]})", "branches[0]: invalid type: string \"a\", expected struct BranchRule"},
        {R"(["b"])", "invalid length 1, expected struct BranchNodeSpec with 2 elements"},
    });
}

}  // namespace
}  // namespace kelm::pipeline::nodes::branch
