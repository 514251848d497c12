/*
 * Turns an app's request into one flow run: the parameters become a record stamped with `_app`,
 * the record goes to the executor as a frame, and the run's result becomes a reply or an error. A
 * missing executor or a full sink is answered before anything is submitted. The wait for the run
 * is bounded, and a run still going when it ends counts as a success without a record.
 */
#include "apps/runtime/flow_call.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "apps/access_rules.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/submit_wait.hpp"
#include "flow/records/frame.hpp"

namespace kelm::apps::runtime {

using nlohmann::json;
using records::AppErrorKind;

json app_flow_record(const json& app, std::string_view flow, std::string_view called_by, const json& params,
                     const iam::Identity& caller, core::Instant now) {
    json record = json::object();
    // Only top-level names are filtered: {"_x": 1, "a": {"_b": 2}} gives {"a": {"_b": 2}}, while a
    // bare 7 gives {"value": 7}.
    if (params.is_object()) {
        for (const auto& [name, value] : params.items())
            if (!name.starts_with('_')) record[name] = value;
    } else if (!params.is_null()) {
        record["value"] = params;
    }
    json user{{"name", caller.name}, {"role", std::string(caller.role.as_str())}};
    user["email"] = caller.email ? json(*caller.email) : json(nullptr);
    // Set after the parameters and under a name their filter drops, so no parameter can supply or
    // replace it.
    record["_app"] = json{{"action", std::string(called_by)},
                          {"at", core::format_rfc3339_offset(now)},
                          {"flow", std::string(flow)},
                          {"id", app_id_of(app)},
                          {"slug", app_slug_of(app)},
                          {"user", std::move(user)}};
    return record;
}

std::chrono::milliseconds app_flow_wait(std::uint64_t wait_ms) {
    // 0 gives 1,000 ms, 15,000 stays as it is and 90,000 gives 60,000.
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(wait_ms, 1'000, 60'000));
}

// The arguments are taken by value because the coroutine must own them across its suspension; a
// reference could outlive the caller's object.
boost::asio::awaitable<std::expected<FlowCallResult, AppError>> call_app_flow(
    std::shared_ptr<pipeline::PipelineExecutor> executor, json app, std::string flow, std::string called_by,
    json params, std::uint64_t wait_ms, iam::Identity caller, AuditSet audit) {
    if (!executor) co_return std::unexpected(AppError::of(AppErrorKind::Unavailable, "the pipeline is not running"));
    const std::string machine_id = app_id_of(app) + "/" + flow;
    json record = app_flow_record(app, flow, called_by, params, caller);
    // Exact routes only, checked before anything is submitted.
    if (auto full = executor->resolve_routes("app", machine_id, true))
        co_return std::unexpected(AppError::of(
            AppErrorKind::Unavailable,
            fmt::format("not accepting requests right now: sink '{}' is full; try again shortly", full->sink)));
    auto frame = pipeline::records::Frame::make(std::move(record), "app", machine_id);
    const auto wait = app_flow_wait(wait_ms);
    auto outcome = co_await pipeline::executor::submit_and_await_ack(std::move(executor), std::move(frame), wait, true);
    if (!outcome) {
        if (outcome.error() == pipeline::ExecutorError::ShutDown)
            co_return std::unexpected(AppError::of(AppErrorKind::Unavailable, "the pipeline is shutting down"));
        // For app id "a" and flow "f" this is "app:a/f", the exact text a source node has to
        // match.
        const std::string key = "app:" + machine_id;
        co_return std::unexpected(AppError::of(
            AppErrorKind::NotFound,
            fmt::format("no flow is deployed for `{0}`: an editor adds a source node with `match: {0}` and deploys it",
                        key)));
    }
    // Runs before the result is judged, so failed and retried runs are recorded too. The test is
    // needed because calling an empty std::function throws.
    if (audit) {
        audit("invocation_id", outcome->invocation_id);
        audit("flow_result", outcome->result);
    }
    if (outcome->result == "done")
        co_return FlowCallResult{std::move(outcome->output), outcome->invocation_id, false};
    if (outcome->result == "pending") co_return FlowCallResult{std::nullopt, outcome->invocation_id, true};
    if (outcome->result == "retry") co_return std::unexpected(AppError::flow_failed("retry", 503, outcome->error));
    // Whatever is not done, pending or retry ends here, an unfamiliar result text included.
    co_return std::unexpected(AppError::flow_failed("failed", 422, outcome->error));
}

}  // namespace kelm::apps::runtime
