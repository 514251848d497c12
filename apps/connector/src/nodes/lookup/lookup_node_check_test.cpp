/*
 * Feeds settings written as JSON through the reader and `check_lookup_node`, and compares the
 * result with "ok" or the exact message. One table of cases covers the accepted forms and each
 * rule, and `check_json` reduces every case to a single string. Because many cases break more than
 * one rule, the table pins the order of the rules as well as their wording.
 */
#include "nodes/lookup/lookup_node_check.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::lookup {
namespace {

// Settings are read from the JSON form, which also holds what YAML cannot
// say plainly (empty keys, nested defaults).
std::string check_json(std::string_view json_text) {
    // The "unreadable: " prefix keeps a failure to read the JSON apart from a refusal by the
    // check, so a mistyped case cannot pass for a rule that fired.
    auto spec = core::read_json_text<LookupNodeSpec>(json_text);
    if (!spec) return "unreadable: " + spec.error().message;
    auto r = check_lookup_node(*spec);
    return r ? "ok" : r.error().message;
}

// The rules run in the order table, key, something to change, set, into,
// default; each case breaks the rule it names and, where it can, a later one.
TEST(CheckLookupNode, RefusesWithTheFirstFailingRule) {
    // The longest name allowed. It is accepted as it is, and refused in the case that appends one
    // more "t" to make 64 characters.
    const std::string table_63(63, 't');
    // "a.a…a" of 127 segments: one more than a written record may nest.
    std::string deep = "a";
    // Starting from one segment, the loop runs for i = 1 to 126 and adds one segment each time,
    // which makes 127. The limit named in the messages is 126.
    for (int i = 1; i < 127; ++i) deep += ".a";
    // A format string whose `{}` takes the refused name. As it is a run-time string, the cases
    // have to wrap it in `fmt::runtime`.
    const std::string not_a_table = "`table` '{}' is not a lookup table name (lower-case letters, digits, '_' and '-')";
    // Holds no placeholder and is compared as it stands.
    const std::string nothing =
        "give `set` (record path -> table column) and/or `into` (path for the whole entry): the node would change "
        "nothing";
    struct Case {
        std::string json_text;
        std::string expected;  // "ok" or the message
    };
    // The refused table names come with an empty key, which proves that the table is judged first.
    // In the same way, the empty `set` with a nested default reports that nothing would change,
    // not the bad default. Entries of `set` are visited in byte order of their paths, whatever
    // their order in the JSON: with "b..x" and "a." both malformed, 'a.' is reported. Path and
    // column are checked entry by entry, so the blank column of 'a' is reported before the bad
    // path 'b..'. With columns z and y copied and only z given a default, the message names y.
    const Case cases[] = {
        {R"({"id":"l","table":"outlets","key":"${outlet_code}","set":{"outlet.name":"name"}})", "ok"},
        {R"({"id":"l","table":"outlets","key":"${outlet_code}","into":"outlet"})", "ok"},
        {R"({"id":"l","table":"0-rates_v2","key":"fixed","into":"rate"})", "ok"},
        {R"({"id":"l","table":")" + table_63 + R"(","key":"${k}","into":"x"})", "ok"},
        // table
        {R"({"id":"l","table":")" + table_63 + R"(t","key":""})",
         fmt::format(fmt::runtime(not_a_table), table_63 + "t")},
        {R"({"id":"l","table":"","key":""})", fmt::format(fmt::runtime(not_a_table), "")},
        {R"({"id":"l","table":"Outlets","key":""})", fmt::format(fmt::runtime(not_a_table), "Outlets")},
        {R"({"id":"l","table":"_outlets","key":""})", fmt::format(fmt::runtime(not_a_table), "_outlets")},
        {R"({"id":"l","table":"-outlets","key":""})", fmt::format(fmt::runtime(not_a_table), "-outlets")},
        {R"({"id":"l","table":" outlets","key":""})", fmt::format(fmt::runtime(not_a_table), " outlets")},
        {R"({"id":"l","table":"out.lets","key":""})", fmt::format(fmt::runtime(not_a_table), "out.lets")},
        // key
        {R"({"id":"l","table":"t","key":"${outlet"})", "`key` has an unterminated `${` in '${outlet'"},
        {R"({"id":"l","table":"t","key":" "})", "`key` is required, e.g. `${outlet_code}`"},
        {R"({"id":"l","table":"t","key":""})", "`key` is required, e.g. `${outlet_code}`"},
        // something to change
        {R"({"id":"l","table":"t","key":"k"})", nothing},
        {R"({"id":"l","table":"t","key":"k","set":{},"default":{"a":[1]}})", nothing},
        // set, in key order
        {R"({"id":"l","table":"t","key":"k","set":{"b..x":"c","a.":"c"}})",
         "`set` target 'a.' is not a dot-path like `order.cost_centre`"},
        {R"({"id":"l","table":"t","key":"k","set":{"":"c"}})",
         "`set` target '' is not a dot-path like `order.cost_centre`"},
        {R"({"id":"l","table":"t","key":"k","set":{"a":" ","b..":"c"}})", "`set`: the column for 'a' is empty"},
        // into: checked whenever present, as written (a blank segment is not empty)
        {R"({"id":"l","table":"t","key":"k","set":{"a":"c"},"into":""})",
         "`into` '' is not a dot-path like `order.cost_centre`"},
        {R"({"id":"l","table":"t","key":"k","into":" "})", "ok"},
        {R"({"id":"l","table":"t","key":"k","into":"a..b"})",
         "`into` 'a..b' is not a dot-path like `order.cost_centre`"},
        {R"({"id":"l","table":"t","key":"k","into":")" + deep + R"("})", "`into` has more than 126 segments"},
        {R"({"id":"l","table":"t","key":"k","set":{")" + deep + R"(":"c"}})",
         "`set` target has more than 126 segments"},
        // default
        {R"({"id":"l","table":"t","key":"k","into":"x","on_missing":"default"})",
         "`on_missing: default` needs a `default` object"},
        {R"({"id":"l","table":"t","key":"k","into":"x","on_missing":"default","default":{}})", "ok"},
        {R"({"id":"l","table":"t","key":"k","into":"x","on_missing":"default",)"
         R"("default":{"a":null,"b":true,"c":1.5,"d":"x"}})",
         "ok"},
        {R"({"id":"l","table":"t","key":"k","into":"x","on_missing":"default","default":{"name":["x"]}})",
         "`default`: column 'name' must hold a string, number, boolean or null"},
        {R"({"id":"l","table":"t","key":"k","into":"x","on_missing":"default","default":{"a":1,"b":{}}})",
         "`default`: column 'b' must hold a string, number, boolean or null"},
        {R"({"id":"l","table":"t","key":"k","set":{"outlet.name":"name"},"on_missing":"default",)"
         R"("default":{"region":"x"}})",
         "`default` has no value for column 'name' that `set` copies"},
        {R"({"id":"l","table":"t","key":"k","set":{"a":"z","b":"y"},"on_missing":"default","default":{"z":1}})",
         "`default` has no value for column 'y' that `set` copies"},
        // The node copies the column as written, so the check matches it as
        // written: a padded column the default lacks would fail every record.
        {R"({"id":"l","table":"t","key":"k","set":{"a":"name"},"on_missing":"default","default":{"name":1}})", "ok"},
        {R"({"id":"l","table":"t","key":"k","set":{"a":" name "},"on_missing":"default","default":{"name":1}})",
         "`default` has no value for column ' name ' that `set` copies"},
        {R"({"id":"l","table":"t","key":"k","set":{"a":" name "},"on_missing":"default","default":{" name ":1}})",
         "ok"},
        {R"({"id":"l","table":"t","key":"k","set":{"a":" nam "},"on_missing":"default","default":{"name":1}})",
         "`default` has no value for column ' nam ' that `set` copies"},
        {R"({"id":"l","table":"t","key":"k","into":"x","default":{"a":1}})",
         "`default` only applies with `on_missing: default`"},
        {R"({"id":"l","table":"t","key":"k","into":"x","on_missing":"pass","default":{}})",
         "`default` only applies with `on_missing: default`"},
    };
    // An expectation rather than an assertion, so one wrong case does not hide the others; the
    // JSON is printed because the cases have no names.
    for (const auto& c : cases) EXPECT_EQ(check_json(c.json_text), c.expected) << c.json_text;
}

}  // namespace
}  // namespace kelm::pipeline::nodes::lookup
