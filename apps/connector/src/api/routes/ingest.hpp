// Records pushed into the running flow over HTTP: one JSON record per call,
// answered with what the flow made of it within a bounded wait, and the
// back-pressure refusal the webhook receiver shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "engine/executor/submit_wait.hpp"

namespace kelm::api::routes {

class RouteMount;

// The wait for a verdict when the caller names none.
inline constexpr std::chrono::milliseconds kDefaultIngestWait{30000};

// The 503 body of a record refused before it entered the flow because a
// sink its route feeds is full and set to block.
nlohmann::json backpressure_reply(std::string_view sink, std::uint32_t retry_after_secs);

// The print jobs of an invocation (at most 1000), oldest first, from the
// running printers' job log; empty without printers, without a job log or
// when the log cannot be read. Blocking: reads the job log.
nlohmann::json invocation_print_jobs(std::uint64_t invocation_id);

struct IngestApi {
    // The checks before anything is submitted, in order: the path values,
    // the body, the running engine, back-pressure over the record's exact
    // and source-wide routes. The engine that takes the record, or the
    // reply to send instead.
    static std::expected<std::shared_ptr<pipeline::PipelineExecutor>, ApiReply> admit(const ApiState& state,
                                                                                      std::string_view source,
                                                                                      std::string_view id,
                                                                                      const nlohmann::json& body);
    // Submits an admitted record and answers its verdict (or "pending");
    // the wait ends early when `on_caller_gone` says the caller left.
    static boost::asio::awaitable<ApiReply> submit(ApiState state, std::shared_ptr<pipeline::PipelineExecutor> engine,
                                                   std::string source, std::string id,
                                                   std::optional<std::uint64_t> wait_ms, nlohmann::json body,
                                                   pipeline::executor::OnCallerGone on_caller_gone = {});
    // Both, for callers that hold no engine yet (the MCP tool); run it on a
    // runtime that may wait.
    static boost::asio::awaitable<ApiReply> ingest(ApiState state, std::string source, std::string id,
                                                   std::optional<std::uint64_t> wait_ms, nlohmann::json body);
};

void mount_ingest_routes(RouteMount& mount);

}  // namespace kelm::api::routes
