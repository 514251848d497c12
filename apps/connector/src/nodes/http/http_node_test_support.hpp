// Shared by the http node's tests: the scripted loopback HTTP server under
// the names they use, and running a node on one record to its outcome.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/text.hpp"
#include "nodes/http/http_node.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/frame.hpp"
#include "test_support/scripted_http_server.hpp"

namespace kelm::pipeline::nodes::http::testing_support {

using Reply = kelm::test_support::ScriptedReply;
using LoopbackServer = kelm::test_support::ScriptedHttpServer;

struct Ran {
    records::NodeOutcome outcome;
    records::Frame frame;  // the frame that continued; empty on failure

    bool ok() const { return std::holds_alternative<records::outcome::Continue>(outcome); }
    bool final() const { return std::holds_alternative<records::outcome::Fail>(outcome); }
    bool retryable() const { return std::holds_alternative<records::outcome::Retry>(outcome); }
    std::string message() const {
        if (const auto* f = std::get_if<records::outcome::Fail>(&outcome)) return f->message;
        if (const auto* r = std::get_if<records::outcome::Retry>(&outcome)) return r->message;
        return {};
    }
    nlohmann::json record() const { return frame.value.get(); }
    std::string last_trace() const { return frame.trace.empty() ? "" : frame.trace.back().message.value_or(""); }
};

// The outcome with the frame that continued taken out of it.
inline Ran settle(records::NodeOutcome outcome) {
    Ran ran{std::move(outcome), records::Frame::make(nullptr, "test", "m1")};
    if (auto* c = std::get_if<records::outcome::Continue>(&ran.outcome); c && !c->frames.empty())
        ran.frame = std::move(c->frames.front());
    return ran;
}

// Runs the node on `record` to its outcome; with `recorder` it is a dry run.
inline Ran run_node(const records::PipelineNode& node, nlohmann::json record,
                    records::TestRecorder* recorder = nullptr) {
    boost::asio::io_context io;
    records::StepContext ctx;
    ctx.recorder = recorder;
    std::optional<records::NodeOutcome> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            out = co_await node.process(records::Frame::make(std::move(record), "test", "m1"), ctx);
        },
        boost::asio::detached);
    io.run();
    return settle(std::move(*out));
}

}  // namespace kelm::pipeline::nodes::http::testing_support
