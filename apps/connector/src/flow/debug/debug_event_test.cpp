// The JSON value of a debug event: `error` only when there is one, the time
// as an integer whatever its sign.
#include "flow/debug/debug_event.hpp"

#include <gtest/gtest.h>

namespace kelm::pipeline::debug {
namespace {

using nlohmann::json;

TEST(DebugEventJson, HasFiveMembersOrSixWithAnError) {
    DebugEvent event;
    event.node_id = "t1";
    event.key = "m:1";
    event.phase = "out";
    event.payload = json{{"v", 1}};
    event.ts = -5;
    EXPECT_EQ(debug_sample_to_json(event),
              json({{"ts", -5}, {"node_id", "t1"}, {"key", "m:1"}, {"phase", "out"}, {"payload", {{"v", 1}}}}));
    EXPECT_TRUE(debug_sample_to_json(event).at("ts").is_number_integer());
    event.error = "boom";
    const json with_error = debug_sample_to_json(event);
    EXPECT_EQ(with_error.size(), 6u);
    EXPECT_EQ(with_error.at("error"), "boom");
}

}  // namespace
}  // namespace kelm::pipeline::debug
