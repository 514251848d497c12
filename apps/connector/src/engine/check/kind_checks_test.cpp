// Each node kind's own settings checks, as the flow check reports them: the
// kind's message after "invalid {kind} node: ", and no settings kept for
// compilation.
#include "engine/check/check_test_support.hpp"

namespace kelm::pipeline::check {
namespace {

// The chain runs s, d, e, q, m, ok, and the four middle nodes fail their own checks. It shows that
// a failed node still carries the wires onward: "ok" stays reachable and is compiled although each
// node between it and the source is refused.
TEST(KindChecks, EachKindReportsItsFirstBrokenRule) {
    auto result = check_flow(testing::flow_doc(R"({"nodes":[{"id":"s","type":"source","match":"*"},
        {"id":"d","type":"dedupe","key":"order-id"},
        {"id":"e","type":"event","event_type":"Payment.confirmed"},
        {"id":"q","type":"sql","query":"select 1; select 2","connection":"${PG_URL}"},
        {"id":"m","type":"email","smtp":{"host":" "},"from":"loom@example.com","to":"ops@example.com","subject":"x","body":"y"},
        {"id":"ok","type":"dedupe","key":"${order.id}"}],
        "edges":[{"from":"s","to":"d"},{"from":"d","to":"e"},{"from":"e","to":"q"},{"from":"q","to":"m"},
                 {"from":"m","to":"ok"}]})"));
    // The issues come in document order because check_node_settings walks the nodes that way, with
    // one line per node since a kind's check hands back a single message.
    EXPECT_EQ(testing::finding_lines(result.issues),
              (std::vector<std::string>{
                  "d|-|invalid dedupe node: `key` 'order-id' has no ${path} placeholder: every record would share one "
                  "key",
                  "e|-|invalid event node: `event_type` 'Payment.confirmed' must be an event type name like "
                  "`payment.confirmed`",
                  "q|-|invalid sql node: sql node 'q': one statement per node (found a ';')",
                  "m|-|invalid email node: email node 'm': 'host' is required"}));
    ASSERT_EQ(result.route_inputs.size(), 1u);
    std::vector<std::string> compiled;
    // "s" is listed because build_route_inputs puts a pass node with the source's id at the front
    // of each pipeline; the source itself has no entry in node_settings.
    for (const auto& n : result.route_inputs[0].pipeline.nodes) compiled.push_back(node_spec_id(n));
    EXPECT_EQ(compiled, (std::vector<std::string>{"s", "ok"}));
    EXPECT_EQ(result.nodes_without_issues, (std::vector<std::string>{"s", "ok"}));
}

}  // namespace
}  // namespace kelm::pipeline::check
