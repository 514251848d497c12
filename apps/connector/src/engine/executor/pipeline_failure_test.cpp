/*
 * Takes one stored failure through `from_event` and two calls of `refresh`, comparing the whole
 * struct each time, so a field that changes when it should stay is caught too.
 */
#include "engine/executor/pipeline_failure.hpp"

#include <gtest/gtest.h>

namespace kelm::pipeline::executor {
namespace {

// `n` counts repeats of `unit`, not bytes: 600 of a two-byte character give 1200 bytes.
std::string repeated(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(PipelineFailureRecord, KeepsTheFirstPlaceAndTheLatestFailureWithCappedTexts) {
    // Multi-byte characters: the caps count characters, not bytes.
    const std::string long_error = repeated("\u00e9", 600);
    // This and the machine id below are longer than the 128 characters `refresh` allows, which
    // tells its cut from the whole copy `from_event` makes.
    const std::string long_source = repeated("s", 200);
    const std::string long_machine = repeated("\u20ac", 130);
    const PipelineFailureEvent first{.stage = "passthrough",
                                     .flow = "line-1",
                                     .node_id = "t",
                                     .node_kind = "transform",
                                     .source = std::string_view(long_source),
                                     .machine_id = std::string_view(long_machine),
                                     .message = long_error,
                                     .invocation_id = 7};
    auto stored = PipelineFailure::from_event(first);
    // Only the error is cut, from 600 characters to 500.
    EXPECT_EQ(stored, (PipelineFailure{"passthrough", "line-1", "t", "transform", long_source, long_machine,
                                       repeated("\u00e9", 500), 7}));

    // Flow, node id and node kind differ from the first event so that a refresh overwriting them
    // would show.
    const PipelineFailureEvent later{.stage = "drop",
                                     .flow = "line-2",
                                     .node_id = "other",
                                     .node_kind = "http",
                                     .source = std::string_view(long_source),
                                     .machine_id = std::nullopt,
                                     .message = long_error,
                                     .invocation_id = 9};
    stored.refresh(later);
    // The missing machine id has replaced the earlier one with an empty text.
    EXPECT_EQ(stored, (PipelineFailure{"drop", "line-1", "t", "transform", repeated("s", 128), "",
                                       repeated("\u00e9", 500), 9}));

    // Short texts stay whole.
    stored.refresh({.stage = "fail", .source = "press", .machine_id = "m1", .message = "boom", .invocation_id = 10});
    // The last event names no flow or node, yet the first place is still there.
    EXPECT_EQ(stored, (PipelineFailure{"fail", "line-1", "t", "transform", "press", "m1", "boom", 10}));
}

}  // namespace
}  // namespace kelm::pipeline::executor
