// An app hands one record to a flow and waits for what became of it, on
// the road of the ingest API: the source kind "app" with the machine id
// "{app id}/{flow}", so the flow source matching `app:{app id}/{flow}`
// receives it.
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

#include "apps/records/app_error.hpp"
#include "apps/runtime/runtime_env.hpp"
#include "core/instant.hpp"
#include "iam/identity.hpp"

namespace kelm::apps::runtime {

using records::AppError;

inline constexpr std::uint64_t kDefaultFlowWaitMs = 15'000;

struct FlowCallResult {
    // The flow's final record; none when it gave none or is still running.
    std::optional<nlohmann::json> record;
    std::uint64_t invocation_id = 0;
    bool pending = false;
};

// The record the flow receives: the params (null as {}, a non-object as
// {"value": ...}) without their top-level "_" members, and the server's
// own `_app`, which the flow may therefore trust.
nlohmann::json app_flow_record(const nlohmann::json& app, std::string_view flow, std::string_view called_by,
                               const nlohmann::json& params, const iam::Identity& caller,
                               core::Instant now = core::Instant::now());

// Between one second and one minute, whatever the definition asks.
std::chrono::milliseconds app_flow_wait(std::uint64_t wait_ms);

// `called_by` is the calling action's or data source's name.
boost::asio::awaitable<std::expected<FlowCallResult, AppError>> call_app_flow(
    std::shared_ptr<pipeline::PipelineExecutor> executor, nlohmann::json app, std::string flow,
    std::string called_by, nlohmann::json params, std::uint64_t wait_ms, iam::Identity caller, AuditSet audit);

}  // namespace kelm::apps::runtime
