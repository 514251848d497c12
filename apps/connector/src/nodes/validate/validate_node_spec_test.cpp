/*
 * Covers the validate node's reader and writer: object and array forms, defaults, and the exact
 * refusals. Names and paths are not judged here, which is why a schema of plain `s` reads without
 * complaint.
 */
#include "nodes/validate/validate_node_spec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::validate {
namespace {

using core::test_support::expect_errors;
using core::test_support::expect_errors_without_position;
using core::test_support::expect_round_trips;

TEST(ValidateNodeSpec, ReadsBothFormsAndWritesPathOnlyWhenGiven) {
    expect_round_trips<ValidateNodeSpec>({
        // `on_invalid` is always written, its default included.
        {"{id: v, schema: payment.confirmed}", R"({"id":"v","schema":"payment.confirmed","on_invalid":"quarantine"})"},
        {"{id: v, schema: s, path: order.lines, on_invalid: drop}",
         R"({"id":"v","schema":"s","path":"order.lines","on_invalid":"drop"})"},
        // Null counts as absent; the node's `type` and unknown members pass unread.
        {"{type: validate, id: v, schema: s, path: ~, x: [1]}", R"({"id":"v","schema":"s","on_invalid":"quarantine"})"},
        // The array form, in the order of the members.
        {"[v, s, ~, drop]", R"({"id":"v","schema":"s","on_invalid":"drop"})"},
        {"[v, s, data]", R"({"id":"v","schema":"s","path":"data","on_invalid":"quarantine"})"},
    });
}

TEST(ValidateNodeSpec, RefusesMissingDuplicateAndUnknownValues) {
    // The columns point at the value last read. In "{schema: s}" that is `s` at column 10, and for
    // the duplicate it is the second value, `t` at column 28, not its key.
    expect_errors<ValidateNodeSpec>({
        {"{schema: s}", "missing field `id` at line 1 column 10"},
        {"{id: v}", "missing field `schema` at line 1 column 6"},
        {"{id: v, schema: s, schema: t}", "duplicate field `schema` at line 1 column 28"},
        {"{id: v, schema: s, on_invalid: reject}",
         "on_invalid: unknown variant `reject`, expected `quarantine` or `drop` at line 1 column 32"},
    });
    // Null is refused for `on_invalid` although it passes for `path`: only an optional member can
    // be absent by null, while a defaulted one must be left out.
    expect_errors_without_position<ValidateNodeSpec>({
        {"{id: v, schema: s, on_invalid: ~}", "on_invalid: invalid type: null, expected enum OnInvalid"},
        {"{id: v, schema: 3}", "schema: invalid type: integer `3`, expected a string"},
    });
}

}  // namespace
}  // namespace kelm::pipeline::nodes::validate
