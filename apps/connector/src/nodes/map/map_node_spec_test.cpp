/*
 * Checks a map node's settings in two stages. The reader and writer are run first over accepted
 * and refused JSON forms, which settles types, required members and what is written back.
 * `checked_map_max` is then run on specs built by hand, which settles the range of `max`. The
 * reader leaves that range alone, so a `max` of 0 reads without error and is refused only by the
 * second stage.
 */
#include "nodes/map/map_node_spec.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::map {
namespace {

using core::test_support::expect_form_errors;
using core::test_support::expect_forms;

TEST(MapNodeSpec, KeepsThePathAsWrittenAndLeavesAnAbsentMaxOut) {
    // A null `max` reads like an absent one and neither is written. The array form fills the
    // members in field order, id, over, max, and may stop before the optional last one.
    expect_forms<MapNodeSpec>({
        {R"({"id": "m", "over": "metadata.items", "max": 50})", R"({"id":"m","over":"metadata.items","max":50})"},
        // Segments are neither trimmed nor dropped when empty.
        {R"({"id": "m", "over": " a..b ", "type": "map"})", R"({"id":"m","over":" a..b "})"},
        {R"({"id": "m", "over": "items", "max": null})", R"({"id":"m","over":"items"})"},
        {R"({"id": "m", "over": "items", "max": 0})", R"({"id":"m","over":"items","max":0})"},
        {R"(["m", "items", 3])", R"({"id":"m","over":"items","max":3})"},
        {R"(["m", "items"])", R"({"id":"m","over":"items"})"},
    });
}

TEST(MapNodeSpec, RefusesWithTheReadersMessages) {
    expect_form_errors<MapNodeSpec>({
        {R"({"over": "items"})", "missing field `id`"},
        {R"({"id": "m", "max": 5})", "missing field `over`"},
        {R"({"id": "m", "over": "a", "over": "b"})", "duplicate field `over`"},
        {R"({"id": "m", "over": "items", "max": 1.5})", "max: invalid type: floating point `1.5`, expected u64"},
        {R"({"id": "m", "over": "items", "max": -1})", "max: invalid value: integer `-1`, expected u64"},
        {R"({"id": "m", "over": "items", "max": "5"})", "max: invalid type: string \"5\", expected u64"},
        {R"({"id": "m", "over": ["items"]})", "over: invalid type: sequence, expected a string"},
        {R"(["m"])", "invalid length 1, expected struct MapNodeSpec with 3 elements"},
        {R"(["m", "items", 3, 4])", "invalid length 4, expected fewer elements in array", "trailing characters"},
    });
}

// The bound is the smaller of the fixed ceiling and the engine's limit.
TEST(MapNodeSpec, MaxMustBePresentAndWithinTheCeiling) {
    struct Case {
        std::optional<std::uint64_t> max;
        std::uint64_t configured_limit;
        bool accepted;
    };
    // With limit 1000 the ceiling is min(100000, 1000) = 1000, so 1000 passes and 1001 fails. With
    // limit 1000000 the fixed 100000 decides. A limit of 0 refuses even a `max` of 1.
    const Case cases[] = {
        {std::nullopt, 1000, false}, {0, 1000, false},        {1, 1000, true},          {1000, 1000, true},
        {1001, 1000, false},         {100000, 1000000, true}, {100001, 1000000, false}, {1, 0, false},
    };
    for (const auto& c : cases) {
        const MapNodeSpec spec{"fan", "items", c.max};
        auto r = checked_map_max(spec, c.configured_limit);
        const std::string label =
            (c.max ? std::to_string(*c.max) : "none") + " / " + std::to_string(c.configured_limit);
        if (c.accepted) {
            ASSERT_TRUE(r) << label << ": " << r.error().message;
            EXPECT_EQ(*r, *c.max) << label;
        } else {
            ASSERT_FALSE(r) << label;
            // Absent, zero and too large share one message.
            EXPECT_EQ(r.error().message, "map node 'fan' is missing `max` or exceeds the ceiling") << label;
        }
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::map
