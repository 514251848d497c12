// What the node kinds' tests share: an engine handle that keeps what the
// nodes report through it.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "flow/records/engine_handle.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::records::testing {

struct HandleDouble : EngineHandle {
    std::vector<std::string> errors;
    // "{action} {node} {kind} {source} {machine} {message}" per report.
    std::vector<std::string> reports;
    std::size_t duplicates = 0;

    void record_node_error(std::string_view text) override { errors.emplace_back(text); }
    void report_failure(std::string_view action, std::string_view node_id, std::string_view kind,
                        std::string_view source, std::string_view machine_id, std::string_view message) override {
        reports.push_back(fmt::format("{} {} {} {} {} {}", action, node_id, kind, source, machine_id, message));
    }
    void count_duplicate() override { ++duplicates; }
};

// Runs one step of `node` to its end on `io`; work the node sends to a pool
// comes back to that loop. A test that owns the pool owns `io` beside it,
// declared before it: a pool thread that answered may still hold the loop's
// executor as the step ends.
inline NodeOutcome run_step(boost::asio::io_context& io, const PipelineNode& node, Frame frame, StepContext& ctx) {
    io.restart();
    std::optional<NodeOutcome> outcome;
    std::exception_ptr thrown;
    boost::asio::co_spawn(io, node.process(std::move(frame), ctx), [&](std::exception_ptr e, NodeOutcome o) {
        thrown = e;
        if (!e) outcome = std::move(o);
    });
    io.run();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*outcome);
}

// The same on a private event loop.
inline NodeOutcome run_step(const PipelineNode& node, Frame frame, StepContext& ctx) {
    boost::asio::io_context io;
    return run_step(io, node, std::move(frame), ctx);
}

}  // namespace kelm::pipeline::records::testing
