// Running an sftp node on one record in a test, with a pool for the mock
// folder and an environment that admits loopback.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "nodes/sftp/sftp_node.hpp"
#include "flow/records/dry_run_recorder.hpp"

namespace kelm::pipeline::nodes::sftp::testing {

struct Outcome {
    records::NodeOutcome outcome;
    std::optional<records::Frame> frame;  // the frame that went on
    std::string message;                  // of a failure
    bool retry = false;
    std::string trace;  // the node's last step note
};

class NodeRunner {
public:
    explicit NodeRunner(std::optional<std::filesystem::path> data_dir) {
        auto env = std::make_shared<node_env::HttpEnv>();
        env->host_allowlist = {"127.0.0.1"};
        shared_ = SftpNodeShared{env, std::move(data_dir), pool_.get_executor()};
    }
    const SftpNodeShared& shared() const { return shared_; }

    Outcome run(const SftpNode& node, nlohmann::json record, records::TestRecorder* recorder = nullptr) {
        io_.restart();
        records::StepContext ctx;
        ctx.recorder = recorder;
        std::optional<records::NodeOutcome> got;
        boost::asio::co_spawn(
            io_,
            [&]() -> boost::asio::awaitable<void> {
                got = co_await node.process(records::Frame::make(std::move(record), "test", "m1"), ctx);
            },
            boost::asio::detached);
        io_.run();
        Outcome out{std::move(*got), std::nullopt, {}, false, {}};
        std::vector<records::TraceEntry> trace;
        if (auto* c = std::get_if<records::outcome::Continue>(&out.outcome)) {
            out.frame = std::move(c->frames.front());
            trace = out.frame->trace;
        } else if (auto* f = std::get_if<records::outcome::Fail>(&out.outcome)) {
            out.message = f->message;
            trace = f->trace;
        } else if (auto* r = std::get_if<records::outcome::Retry>(&out.outcome)) {
            out.message = r->message;
            out.retry = true;
            trace = r->trace;
        }
        if (!trace.empty()) out.trace = trace.back().message.value_or("");
        return out;
    }

private:
    // Outlives the pool: a pool thread that answered may still hold the
    // loop's executor when a run returns.
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{2};
    SftpNodeShared shared_;
};

}  // namespace kelm::pipeline::nodes::sftp::testing
