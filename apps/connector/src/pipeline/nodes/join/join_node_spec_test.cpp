/*
 * Follows a join node's settings through two stages: reading them into a record, then compiling
 * that record with compile_join_settings into what the engine applies. Reading checks types and
 * keeps texts untouched; compiling trims them, fills in defaults and refuses bad values. A wrong
 * word or an out-of-range time therefore passes the first stage and fails in the second.
 */
#include "pipeline/nodes/join/join_node_spec.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::join {
namespace {

using core::test_support::expect_form_errors;
using core::test_support::expect_forms;

// " object " keeps its blanks here because trimming belongs to compiling. Unknown members such as
// `x`, and `type` too, are dropped. An array gives the values in the order id, merge, pick, into,
// timeout_ms, with null holding a skipped place.
TEST(JoinNodeSpec, KeepsItsSettingsAsWrittenAndLeavesAbsentOnesOut) {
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

// Only `id` is required, yet the message for an empty array names all 5 elements. For the time,
// 2.5 has the wrong type while -5 is an integer with an invalid value.
TEST(JoinNodeSpec, RefusesWithTheReadersMessages) {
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

// The two records order their values differently: the spec has id, merge, pick, into, timeout_ms,
// the compiled settings have pick, into, time limit, merge.
TEST(JoinNodeSpec, CompilesIntoWhatTheEngineApplies) {
    using Segments = std::vector<std::string>;
    struct Case {
        JoinNodeSpec spec;
        JoinSettings settings;
    };
    // Ten seconds, the limit that applies when `timeout_ms` is absent.
    const std::chrono::milliseconds standard{10000};
    // An absent or blank `merge` means array. The times 1 and 600000 are the two ends of the
    // allowed range, and both are accepted.
    const Case cases[] = {
        {{"j"}, {{}, {}, standard, JoinMerge::array}},
        {{"j", " object "}, {{}, {}, standard, JoinMerge::object}},
        {{"j", "array"}, {{}, {}, standard, JoinMerge::array}},
        {{"j", "  "}, {{}, {}, standard, JoinMerge::array}},
        {{"j", std::nullopt, std::nullopt, std::nullopt, 1}, {{}, {}, std::chrono::milliseconds(1), JoinMerge::array}},
        {{"j", std::nullopt, std::nullopt, std::nullopt, 600000},
         {{}, {}, std::chrono::milliseconds(600000), JoinMerge::array}},
        {{"j", std::nullopt, "metadata.total", " metadata.results "},
         {Segments{"metadata", "total"}, Segments{"metadata", "results"}, standard, JoinMerge::array}},
        // Only the whole text is trimmed; a blank one is no path at all.
        {{"j", std::nullopt, "   ", "a. b"}, {{}, Segments{"a", " b"}, standard, JoinMerge::array}},
    };
    for (const auto& c : cases) {
        auto r = compile_join_settings(c.spec);
        ASSERT_TRUE(r) << core::write_json_text(c.spec) << ": " << r.error().message;
        EXPECT_EQ(*r, c.settings) << core::write_json_text(c.spec);
    }
}

// The checks run in the order merge, timeout_ms, pick, into: the first
// failure hides the later ones.
TEST(JoinNodeSpec, RefusesSettingsItCannotCompile) {
    struct Case {
        JoinNodeSpec spec;
        std::string_view message;
    };
    // The second case breaks merge, timeout_ms and pick together and only merge is reported.
    // Values are quoted trimmed, and a dot at either end leaves an empty segment just as two in a
    // row do.
    const Case cases[] = {
        {{"j", "Object"}, "`merge` must be `array` or `object`, got 'Object'"},
        {{"j", " list ", "a..b", std::nullopt, 0}, "`merge` must be `array` or `object`, got 'list'"},
        {{"j", std::nullopt, std::nullopt, std::nullopt, 0}, "`timeout_ms` must be 1..=600000, got 0"},
        {{"j", std::nullopt, "a..b", std::nullopt, 600001}, "`timeout_ms` must be 1..=600000, got 600001"},
        {{"j", std::nullopt, " a..b ", ".x"}, "`pick` 'a..b' is not a dot path (empty segment)"},
        {{"j", std::nullopt, "a.", std::nullopt}, "`pick` 'a.' is not a dot path (empty segment)"},
        {{"j", std::nullopt, "a", ".x"}, "`into` '.x' is not a dot path (empty segment)"},
    };
    for (const auto& c : cases) {
        auto r = compile_join_settings(c.spec);
        ASSERT_FALSE(r) << core::write_json_text(c.spec);
        EXPECT_EQ(r.error().message, c.message) << core::write_json_text(c.spec);
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::join
