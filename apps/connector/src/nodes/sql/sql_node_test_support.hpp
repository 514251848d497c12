// Running a sql node's step to its end on a private io_context, as the
// engine would, for the node's tests.
#pragma once

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "nodes/sql/sql_node.hpp"
#include "nodes/sql/sql_node_run.hpp"
#include "flow/records/dry_run_recorder.hpp"

namespace kelm::pipeline::nodes::sql::testing {

inline records::NodeOutcome run_step(const SqlRunNode& node, nlohmann::json record,
                                     records::TestRecorder* recorder = nullptr) {
    boost::asio::io_context io;
    records::StepContext ctx;
    ctx.recorder = recorder;
    auto done = boost::asio::co_spawn(io, node.process(records::Frame::make(std::move(record), "test", "m1"), ctx),
                                      boost::asio::use_future);
    io.run();
    return done.get();
}

// A node built from settings the way a deploy builds it.
inline SqlNode built(SqlNodeSpec spec) {
    auto node = build_sql_node(spec);
    if (!node) throw std::runtime_error(node.error().message);
    return std::move(*node);
}

// The record a Continue outcome carries; null for any other outcome.
inline nlohmann::json passed_record(const records::NodeOutcome& out) {
    const auto* c = std::get_if<records::outcome::Continue>(&out);
    return c && c->frames.size() == 1 ? c->frames[0].value.get() : nlohmann::json();
}

// The message of a Fail (retry false) or Retry (retry true) outcome; empty
// for any other outcome.
inline std::string failure_message(const records::NodeOutcome& out, bool retry) {
    if (retry) {
        const auto* r = std::get_if<records::outcome::Retry>(&out);
        return r ? r->message : std::string();
    }
    const auto* f = std::get_if<records::outcome::Fail>(&out);
    return f ? f->message : std::string();
}

}  // namespace kelm::pipeline::nodes::sql::testing
