// The `sink_effects` list made from a recorder: the nodes' writes in order,
// then the records that left the flow unwired.
#include "flow/records/dry_run_recorder.hpp"

#include <gtest/gtest.h>

namespace kelm::pipeline::records {
namespace {

using nlohmann::json;

TEST(SinkEffectsView, NodeWritesInOrderThenUnwiredOutputs) {
    TestRecorder recorder;
    EXPECT_EQ(sink_effects_view(recorder), json::array());

    recorder.record_terminal_output("t", json{{"v", 2}});
    recorder.record_sink_effect("k", "sink", json{{"would_deliver_to", {"push"}}, {"record", {{"v", 1}}}});
    recorder.record_sink_effect("p", "printer", json{{"jobs", {{{"printer", "P1"}, {"message", "LOT-7"}}}}});
    EXPECT_EQ(sink_effects_view(recorder), json::parse(R"([
                  {"node_id":"k","sink":"sink","record":{"would_deliver_to":["push"],"record":{"v":1}}},
                  {"node_id":"p","sink":"printer","record":{"jobs":[{"printer":"P1","message":"LOT-7"}]}},
                  {"node_id":"t","sink":"output","record":{"v":2}}
              ])"));
}

}  // namespace
}  // namespace kelm::pipeline::records
