/*
 * Checks the route table built from small JSON documents: the order and defaults of the flows, the
 * flow each node is assigned to, and the system and kind derived from each node's settings.
 */
#include "insight/store/build_insight_routes.hpp"

#include <gtest/gtest.h>

namespace kelm::insight {
namespace {

pipeline::model::FlowDoc doc_of(const std::string& text) {
    // `value()` throws on a document that does not parse, so a typo in a test's JSON fails that
    // test at once.
    return pipeline::model::FlowDoc::from_json_text(text).value();
}

// The ids b, a, c are out of alphabetical order on purpose of the check: a sorted table would fail
// it. A missing name falls back to the id, and a success rate of 500 makes the target unreadable
// without losing its flow.
TEST(BuildInsightRoutes, FlowsInDocumentOrder) {
    const auto routes = build_insight_routes(doc_of(R"({"flows": [
        {"id": "b", "name": "Bee", "sla": {"success_rate": 99.5, "min_requests": 3}},
        {"id": "a", "disabled": true},
        {"id": "c", "sla": {"success_rate": 500}}
      ], "nodes": [
        {"id": "n1", "type": "transform", "flow": "a"},
        {"id": "n2", "type": "transform"}
      ]})"));
    ASSERT_EQ(routes->flows.size(), 3u);
    EXPECT_EQ(routes->flows[0].id, "b");
    EXPECT_EQ(routes->flows[0].name, "Bee");
    ASSERT_TRUE(routes->flows[0].sla);
    EXPECT_EQ(routes->flows[0].sla->min_requests, 3u);
    EXPECT_EQ(routes->flows[1].name, "a");
    EXPECT_TRUE(routes->flows[1].disabled);
    EXPECT_FALSE(routes->flows[2].sla);  // an unreadable target counts as none
    EXPECT_EQ(routes->node("n1")->flow, "a");
    // n2 names no flow and so falls to the first tab, b.
    EXPECT_EQ(routes->node("n2")->flow, "b");
    EXPECT_EQ(routes->node("n2")->system, "");

    // Without any tabs there is no first one to fall back to, which leaves the fixed name "main".
    const auto bare = build_insight_routes(doc_of(R"({"nodes": [{"id": "n", "type": "http", "url": "http://x"}]})"));
    EXPECT_EQ(bare->node("n")->flow, "main");
}

// Every row is the settings of a single node with the id "n", so an expected system of "n" means
// the fallback to the node's id. The URL rows show that port, user part, path and query are all
// left out of the system's name. Mock rows keep the node's own type as their kind.
TEST(BuildInsightRoutes, TheSystemOfEachNodeKind) {
    const struct {
        const char* node;  // the node's settings after its id
        const char* system;
        const char* kind;
    } cases[] = {
        {R"("type": "http", "url": "https://api.example.com:8443/v1/orders?id=1")", "api.example.com", "http"},
        {R"("type": "http", "url": "https://user:pw@api.example.com/x")", "api.example.com", "http"},
        {R"("type": "http", "url": "https://api.example.com/x?token=s3cret")", "api.example.com", "http"},
        {R"("type": "http", "url": "https://${HOST}/x")", "n", "http"},
        {R"("type": "http", "url": "not a url")", "n", "http"},
        {R"("type": "http")", "n", "http"},
        {R"("type": "soap", "url": "http://erp.local/ws")", "erp.local", "soap"},
        {R"("type": "http", "url": "https://api.example.com", "use_mock": true)", "default", "http"},
        {R"("type": "soap", "url": "https://x", "use_mock": true, "mock_service": "erp-mock")", "erp-mock", "soap"},
        {R"("type": "http", "url": "https://api.example.com", "use_mock": false)", "api.example.com", "http"},
        {R"("type": "sink", "sinks": ["push", "mqtt"])", "push,mqtt", "sink"},
        {R"("type": "sink", "sink": "storage")", "storage", "sink"},
        {R"("type": "sink")", "", ""},
        {R"("type": "printer", "printer": "Line-1 Printer", "line": "L1")", "Line-1 Printer", "printer"},
        {R"("type": "printer", "line": "L1")", "L1", "printer"},
        {R"("type": "printer")", "", ""},
        {R"("type": "filter")", "", ""},
    };
    for (const auto& c : cases) {
        const auto routes =
            build_insight_routes(doc_of(std::string(R"({"nodes": [{"id": "n", )") + c.node + "}]}"));
        const InsightNode* node = routes->node("n");
        // Nodes that call no system must still have an entry, with both texts empty. The assertion
        // stops the test before a null pointer is read.
        ASSERT_NE(node, nullptr) << c.node;
        EXPECT_EQ(node->system, c.system) << c.node;
        EXPECT_EQ(node->kind, c.kind) << c.node;
    }
}

}  // namespace
}  // namespace kelm::insight
