// What the transform node tells the engine about failures it absorbs: the
// error slot and the alert of its handle, and the warning it logs.
#include "nodes/transform/transform_node.hpp"

#include <exception>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/log_capture_test_support.hpp"
#include "flow/records/records_test_support.hpp"

namespace kelm::pipeline::nodes::transform {
namespace {

using nlohmann::json;

using records::testing::HandleDouble;

records::NodeOutcome run_step(const TransformNode& node, json value) {
    boost::asio::io_context io;
    records::StepContext ctx;
    std::optional<records::NodeOutcome> result;
    boost::asio::co_spawn(io, node.process(records::Frame::make(std::move(value), "modbus", "press-1"), ctx),
                          [&](std::exception_ptr, records::NodeOutcome out) { result = std::move(out); });
    io.run();
    EXPECT_TRUE(result);
    return result ? std::move(*result) : records::NodeOutcome{};
}

TransformNode node_with(TransformOnError on_error) {
    auto program = dsl::dsl_compile("set status.state = \"hot\"");
    EXPECT_TRUE(program);
    return TransformNode("t", std::move(*program), on_error);
}

const json kReading = json::parse(R"({"source": "s", "timestamp": "2024-05-01T10:00:00Z",
  "machine": {"id": "m1"}, "status": {"state": "idle"}})");

TEST(TransformNodeHandle, AbsorbedFailuresReachTheErrorSlotAndTheAlert) {
    const struct {
        TransformOnError on_error;
        std::size_t outcome_index;
        std::vector<std::string> reports;
        std::vector<std::string> log;
    } cases[] = {
        {TransformOnError::passthrough,
         0,
         {"passthrough t transform modbus press-1 invalid machine state `hot`"},
         {"warning: transform 't' failed (invalid machine state `hot`); passing the original frame through"}},
        {TransformOnError::drop,
         2,
         {"drop t transform modbus press-1 invalid machine state `hot`"},
         {"warning: transform 't' failed (invalid machine state `hot`); dropping the frame"}},
        // A failed record is the engine's to count and report.
        {TransformOnError::fail, 3, {}, {}},
    };
    for (const auto& c : cases) {
        auto node = node_with(c.on_error);
        auto handle = std::make_shared<HandleDouble>();
        node.attach(handle);
        core::test_support::LogCapture log("kelm_loom::pipeline::transform");
        const auto out = run_step(node, kReading);
        EXPECT_EQ(out.index(), c.outcome_index);
        EXPECT_EQ(handle->reports, c.reports);
        EXPECT_EQ(handle->errors.size(), c.reports.size());
        if (!handle->errors.empty()) EXPECT_EQ(handle->errors[0], "invalid machine state `hot`");
        EXPECT_EQ(log.lines(), c.log);
    }
}

TEST(TransformNodeHandle, WithoutAHandleOnlyTheLogTells) {
    auto node = node_with(TransformOnError::passthrough);
    core::test_support::LogCapture log("kelm_loom::pipeline::transform");
    const auto out = run_step(node, kReading);
    const auto* cont = std::get_if<records::outcome::Continue>(&out);
    ASSERT_NE(cont, nullptr);
    EXPECT_EQ(cont->frames[0].value.get(), kReading);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(TransformNodeHandle, RunsAsTheEngineExpects) {
    const auto node = node_with(TransformOnError::fail);
    EXPECT_EQ(node.kind(), "transform");
    EXPECT_EQ(node.ports(), std::vector<std::string>{"out"});
    EXPECT_FALSE(node.executor_timeout());
    EXPECT_FALSE(node.untimed());
    EXPECT_FALSE(node.timeout());
}

}  // namespace
}  // namespace kelm::pipeline::nodes::transform
