/*
 * Checks the sink node's settings reader and the reading of its `on_error` word. Accepted
 * documents are paired with the JSON they are written back as, and refused ones with the exact
 * message. The last test feeds `sink_on_error` directly, since the reader keeps the word as text
 * and judges nothing about it.
 */
#include "nodes/sink/sink_node_spec.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::sink {
namespace {

using core::test_support::expect_form_errors;
using core::test_support::expect_forms;

// Names stay as written: the compiler matches them to targets, trimmed and
// lower-cased, and only logs a name it does not know.
TEST(SinkNodeSpec, KeepsTargetNamesAsWritten) {
    // A null `on_error` counts as absent and is left out on writing, as is the unread `y`. The
    // array form may stop after `sinks`, because only the optional `on_error` follows; it is
    // written back as an object.
    expect_forms<SinkNodeSpec>({
        {R"({"id": "s", "sinks": ["push", "storage"], "on_error": "drop"})",
         R"({"id":"s","sinks":["push","storage"],"on_error":"drop"})"},
        {R"({"id": "s", "sinks": [" WebSocket ", "PG", "kafka"]})",
         R"({"id":"s","sinks":[" WebSocket ","PG","kafka"]})"},
        {R"({"type": "sink", "id": "s", "sinks": [], "on_error": null, "y": 2})", R"({"id":"s","sinks":[]})"},
        {R"(["s", ["hub"], "fail"])", R"({"id":"s","sinks":["hub"],"on_error":"fail"})"},
        {R"(["s", ["hub"]])", R"({"id":"s","sinks":["hub"]})"},
    });
}

TEST(SinkNodeSpec, RefusesWithTheReadersMessages) {
    // Null is refused for the required `sinks`, though the optional `on_error` accepts it. A bad
    // element is named by its index, counted from zero.
    expect_form_errors<SinkNodeSpec>({
        {R"({"sinks": ["hub"]})", "missing field `id`"},
        {R"({"id": "s"})", "missing field `sinks`"},
        // The flow document's one-name `sink` key is the compiler's to turn
        // into `sinks`; this reader does not know it.
        {R"({"id": "s", "sink": "hub"})", "missing field `sinks`"},
        {R"({"id": "s", "sinks": ["hub"], "sinks": ["push"]})", "duplicate field `sinks`"},
        {R"({"id": "s", "sinks": "hub"})", "sinks: invalid type: string \"hub\", expected a sequence"},
        {R"({"id": "s", "sinks": null})", "sinks: invalid type: null, expected a sequence"},
        {R"({"id": "s", "sinks": ["hub", 1]})", "sinks[1]: invalid type: integer `1`, expected a string"},
        {R"({"id": "s", "sinks": [], "on_error": false})",
         "on_error: invalid type: boolean `false`, expected a string"},
        {R"(["s"])", "invalid length 1, expected struct SinkNodeSpec with 3 elements"},
    });
}

TEST(SinkNodeSpec, OnErrorWordsFallBackToDeadLetter) {
    // Only the ends are trimmed: " DROP\t" becomes "drop", while "dr op" keeps its inner space and
    // falls back.
    const std::pair<std::optional<std::string>, SinkOnError> cases[] = {
        {std::nullopt, SinkOnError::DeadLetter},
        {"drop", SinkOnError::Drop},
        {" DROP\t", SinkOnError::Drop},
        {"Fail", SinkOnError::Fail},
        {"dead_letter", SinkOnError::DeadLetter},
        {"skip", SinkOnError::DeadLetter},
        {"", SinkOnError::DeadLetter},
        {"dr op", SinkOnError::DeadLetter},
    };
    for (const auto& [word, policy] : cases) EXPECT_EQ(sink_on_error(word), policy) << word.value_or("<absent>");
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sink
