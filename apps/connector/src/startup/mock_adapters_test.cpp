// The adapters start-up sets over the one mock registry: what the flow
// engine installs reaches mocked nodes, and a node that gives up first
// leaves no record.
#include "startup/mock_adapters.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kelm::startup {
namespace {

using nlohmann::json;
using namespace boost::asio::experimental::awaitable_operators;

// ${call} is the number of the call, so the first POST to /orders answers "JE-1". /slow names no
// method and, with "every" at 1, delays each call by two minutes.
const json kMocks = json::parse(R"({"erp": {"endpoints": [
    {"method": "POST", "path": "/orders", "response": {"status": 201, "body": {"id": "JE-${call}"}}},
    {"path": "/slow", "response": {}, "fault": {"kind": "timeout", "every": 1, "delay_ms": 120000}}]}})");

// What the flow check compares a flow's own services with: mocks.json's,
// never those of the flow deployed before.
TEST(MockAdapters, RegistryNamesAreTheServicesOfMocksJson) {
    const json crm = json::parse(R"({"crm": {"endpoints": [{"path": "/a", "response": {}}]}})");
    // A null `file` or `flow` means that nothing is installed from that origin.
    struct Case {
        const char* name;
        const json* file;
        const json* flow;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"nothing installed", nullptr, nullptr, {}},
        {"the flow's own services", nullptr, &kMocks, {}},
        {"a file service", &crm, nullptr, {"crm"}},
        {"both", &crm, &kMocks, {"crm"}},
    };
    for (const auto& c : cases) {
        // A fresh registry for each case keeps one case's services out of the next.
        mock::MockServices registry;
        // value() throws if the test's own JSON is faulty, so a bad case cannot pass as an empty
        // registry.
        if (c.file) registry.install(mock::MockOrigin::file, mock::check_mock_services(*c.file).value());
        const auto flow = flow_mock_services(registry);
        if (c.flow) flow->install_flow_mocks(c.flow);
        EXPECT_EQ(flow->registry_names(), c.expected) << c.name;
    }
}

TEST(MockAdapters, FlowMocksReachNodesAndTheRecordNamesTheNode) {
    mock::MockServices registry;
    const auto flow = flow_mock_services(registry);
    const auto nodes = node_mock_services(registry);
    EXPECT_EQ(flow->check_flow_mocks(kMocks).value(), std::vector<std::string>{"erp"});
    // Services are keyed by name in an object, so an array fails the check even when it is empty.
    EXPECT_FALSE(flow->check_flow_mocks(json::array()));

    flow->install_flow_mocks(&kMocks);
    EXPECT_TRUE(nodes->contains("erp"));
    EXPECT_EQ(nodes->names(), std::vector<std::string>{"erp"});

    boost::asio::io_context io;
    std::optional<pipeline::nodes::http::MockAnswer> answer;
    // co_spawn only queues the coroutine; it runs inside io.run(), which returns once no work is
    // left. The locals captured by reference are thus still alive, and `answer` is set before it
    // is read. An exception in the coroutine would be dropped by `detached` and show as an empty
    // `answer`.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            answer = co_await nodes->serve("erp", {.method = "POST", .path = "/orders", .node_id = "call_erp"});
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, R"({"id":"JE-1"})");
    const auto calls = registry.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The node's id travels from the request through the adapter into the call record.
    EXPECT_EQ(calls[0].node, "call_erp");
    EXPECT_EQ(calls[0].endpoint, "POST /orders");

    // A faulty or absent `mocks` installs no flow services.
    const json faulty = json{{"erp", {{"endpoints", json::array()}}}};
    // A service without endpoints fails the check, so the valid "erp" installed earlier is
    // removed, not kept.
    flow->install_flow_mocks(&faulty);
    EXPECT_FALSE(nodes->contains("erp"));
    // Installed again so that the null install after it has something to remove.
    flow->install_flow_mocks(&kMocks);
    flow->install_flow_mocks(nullptr);
    EXPECT_TRUE(registry.names().empty());
}

TEST(MockAdapters, TimeoutFaultLongerThanTheNodesTimeOutLeavesNoRecord) {
    mock::MockServices registry;
    flow_mock_services(registry)->install_flow_mocks(&kMocks);
    const auto nodes = node_mock_services(registry);
    boost::asio::io_context io;
    bool timed_out = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // The node's own time-out, as the mocked node races it.
            boost::asio::steady_timer timer(io, std::chrono::milliseconds(1));
            // The || operator completes with whichever side ends first and cancels the other;
            // index 0 is the mock's answer, index 1 the timer. The timer ends after 1 ms against a
            // delay of 120000 ms, and the cancelling lets io.run() return without waiting out the
            // two minutes.
            auto first = co_await (nodes->serve("erp", {.method = "GET", .path = "/slow", .node_id = "n"}) ||
                                   timer.async_wait(boost::asio::use_awaitable));
            timed_out = first.index() == 1;
        },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(registry.calls().empty());
    // The abandoned call leaves no record but is still counted.
    EXPECT_EQ(registry.call_count("erp", 1), 1u);
}

}  // namespace
}  // namespace kelm::startup
