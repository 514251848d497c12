/*
 * Pins how lookup node settings are read and written back: the accepted forms, the members that
 * are left out on writing, and the exact text of the reader's errors. Only the reader and writer
 * are exercised, not `check_lookup_node`, so settings that the check would refuse, such as an
 * empty `set` without `into`, still count as readable here.
 */
#include "nodes/lookup/lookup_node_spec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::lookup {
namespace {

using core::test_support::expect_errors;
using core::test_support::expect_errors_without_position;
using core::test_support::expect_round_trips;

TEST(LookupNodeSpec, ReadsBothFormsAndWritesOnlyGivenOptionalMembersBack) {
    // Each pair holds the YAML input and the JSON expected when it is written back. In the array
    // form a `~` keeps the place of a member that is not given: there it stands for `into`, so the
    // next value is still taken as `on_missing`.
    expect_round_trips<LookupNodeSpec>({
        // `on_missing` is always written, its default included.
        {"{id: l, table: outlets, key: '${outlet}'}",
         R"({"id":"l","table":"outlets","key":"${outlet}","on_missing":"fail"})"},
        // A constant key is plain text.
        {"{id: l, table: t, key: K1, into: entry, on_missing: pass}",
         R"({"id":"l","table":"t","key":"K1","into":"entry","on_missing":"pass"})"},
        // `set` is held in ascending byte order of its record paths.
        {"{id: l, table: t, key: '${k}', set: {order.cc: cost_centre, Z: z, a: col_a}}",
         R"({"id":"l","table":"t","key":"${k}","set":{"Z":"z","a":"col_a","order.cc":"cost_centre"},)"
         R"("on_missing":"fail"})"},
        // Default values keep their JSON kinds, null included.
        {"{id: l, table: t, key: '${k}', set: {x: cc}, on_missing: default, default: {cc: X1, n: 1.5, b: true, z: ~}}",
         R"({"id":"l","table":"t","key":"${k}","set":{"x":"cc"},"on_missing":"default",)"
         R"("default":{"b":true,"cc":"X1","n":1.5,"z":null}})"},
        // Null counts as absent; the node's `type` and unknown members pass unread.
        {"{type: lookup, id: l, table: t, key: '${k}', set: ~, into: ~, default: ~, flow: f1}",
         R"({"id":"l","table":"t","key":"${k}","on_missing":"fail"})"},
        // An empty `set` is given, not absent.
        {"{id: l, table: t, key: '${k}', set: {}}",
         R"({"id":"l","table":"t","key":"${k}","set":{},"on_missing":"fail"})"},
        // The array form, in the order of the members.
        {"[l, t, '${k}', {a: b}, ~, default, {b: 1}]",
         R"({"id":"l","table":"t","key":"${k}","set":{"a":"b"},"on_missing":"default","default":{"b":1}})"},
    });
}

// A path repeated inside `set` is not an error, unlike a repeated member of the node itself, which
// the next test shows being refused. Both the JSON and the YAML reader must keep "y".
TEST(LookupNodeSpec, ASetPathGivenTwiceKeepsTheLastColumn) {
    auto json = core::read_json_text<LookupNodeSpec>(R"({"id":"l","table":"t","key":"k","set":{"a":"x","a":"y"}})");
    auto yaml = core::test_support::read_yaml<LookupNodeSpec>("{id: l, table: t, key: k, set: {a: x, a: y}}");
    // Each pointer leads to a read result, so `*spec` is the result to test and `(*spec)->set`
    // reaches into the settings.
    for (const auto* spec : {&json, &yaml}) {
        ASSERT_TRUE(*spec) << spec->error().with_path();
        EXPECT_EQ((*spec)->set, (std::map<std::string, std::string>{{"a", "y"}}));
    }
}

TEST(LookupNodeSpec, RefusesMissingDuplicateAndUnknownValues) {
    // Columns count from 1. A missing field is reported at the last value read: in `{table: t,
    // key: k}` the k stands at column 17. A duplicate is reported at its second value, the u at
    // column 34, not at its name. The words of `on_missing` are case-sensitive, so `Default` is
    // refused. A null there is an error too, whereas for `set`, `into` and `default` it counts as
    // absent.
    expect_errors<LookupNodeSpec>({
        {"{table: t, key: k}", "missing field `id` at line 1 column 17"},
        {"{id: l, key: k}", "missing field `table` at line 1 column 14"},
        {"{id: l, table: t}", "missing field `key` at line 1 column 16"},
        {"{id: l, table: t, key: k, table: u}", "duplicate field `table` at line 1 column 34"},
        {"{id: l, table: t, key: k, on_missing: Default}",
         "on_missing: unknown variant `Default`, expected one of `fail`, `pass`, `default` at line 1 column 39"},
        {"{id: l, table: t, key: k, on_missing: skip}",
         "on_missing: unknown variant `skip`, expected one of `fail`, `pass`, `default` at line 1 column 39"},
    });
    // The reader's own type errors, shown without their position.
    expect_errors_without_position<LookupNodeSpec>({
        {"{id: l, table: t, key: k, on_missing: ~}", "on_missing: invalid type: null, expected enum LookupOnMissing"},
        {"{id: l, table: t, key: k, on_missing: true}",
         "on_missing: invalid type: boolean `true`, expected enum LookupOnMissing"},
        {"{id: l, table: t, key: k, on_missing: [fail]}",
         "on_missing: invalid type: sequence, expected enum LookupOnMissing"},
        {"{id: l, table: t, key: k, set: [a]}", "set: invalid type: sequence, expected a map"},
        {"{id: l, table: t, key: k, set: {a: 1}}", "set.a: invalid type: integer `1`, expected a string"},
        {"{id: l, table: t, key: k, default: 5}", "default: invalid type: integer `5`, expected a map"},
        {"{id: l, table: t, key: k, into: {a: b}}", "into: invalid type: map, expected a string"},
    });
}

}  // namespace
}  // namespace kelm::pipeline::nodes::lookup
