/*
 * Turns each reject into one record for the flow executor. The sink's `send` spawns a detached
 * coroutine on the given runtime, and that coroutine builds the frame, submits it once and logs a
 * refusal. Because nobody waits for the coroutine, the log is the only place where a failed
 * delivery shows.
 */
#include "assurance/engine/executor_reject_sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/logger.h>

#include "core/module_logger.hpp"
#include "engine/executor/executor.hpp"
#include "flow/records/frame.hpp"

namespace kelm::assurance {

namespace asio = boost::asio;

asio::awaitable<void> deliver_reject_output(std::string route_key, nlohmann::json record,
                                            std::shared_ptr<pipeline::PipelineExecutor> executor) {
    static const auto log = core::module_logger("kelm_loom::assurance");
    // The key is copied here, not moved, because the log lines below still need it.
    auto frame = pipeline::records::Frame::make(std::move(record), "verify", route_key);
    auto submitted = co_await executor->submit(std::move(frame));
    if (submitted) co_return;
    if (submitted.error() == pipeline::ExecutorError::NoRoute) {
        // A plant that wired no reject handling: the normal case.
        log->debug("assurance: no flow source verify:{}; reject output not wired", route_key);
    } else {
        log->warn("assurance: reject output for {} not delivered: {}", route_key,
                  pipeline::executor_error_text(submitted.error()));
    }
}

ExecutorRejectSink::ExecutorRejectSink(std::shared_ptr<pipeline::PipelineExecutor> executor,
                                       asio::any_io_executor runtime)
    : executor_(std::move(executor)), runtime_(std::move(runtime)) {}

void ExecutorRejectSink::send(std::string route_key, nlohmann::json record) {
    // Without an executor or a runtime the record is dropped silently.
    if (!executor_ || !runtime_) return;
    // The coroutine takes its own share of the executor, so a delivery under way does not depend
    // on the sink's lifetime.
    asio::co_spawn(runtime_, deliver_reject_output(std::move(route_key), std::move(record), executor_),
                   asio::detached);
}

}  // namespace kelm::assurance
