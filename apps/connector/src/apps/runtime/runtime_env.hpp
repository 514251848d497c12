// What the apps runtime reaches of the running service. The API layer fills
// it for each request; tests give their own stores and executor.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/records/app_error.hpp"
#include "apps/runtime/data_request.hpp"
#include "iam/identity.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
}
namespace kelm::events {
class EventCatalogue;
class EventStore;
}  // namespace kelm::events
namespace kelm::lookups {
class LookupStore;
}
namespace kelm::apps::records {
class AppRecordStore;
}

namespace kelm::apps::runtime {

// Adds one audit detail to the request's entry; empty when it has none.
using AuditSet = std::function<void(std::string key, nlohmann::json value)>;

// An action's answer: 200, or 202 for a flow still running.
struct ActionReply {
    std::uint16_t status = 200;
    nlohmann::json body;
};

// The source kinds answered through other services' API operations (dead
// letters, printers, assurance, cases, approvals, posting, reconcile
// reports): none when the kind is not one of theirs.
using MoreSources = std::function<boost::asio::awaitable<std::optional<std::expected<DataPage, records::AppError>>>(
    std::string kind, nlohmann::json source, nlohmann::json context, DataReq request, iam::Identity caller)>;
// The same for action types (cases, approvals): the action, the template
// context, the input, the caller and the request's audit entry.
using MoreActions = std::function<boost::asio::awaitable<std::optional<std::expected<ActionReply, records::AppError>>>(
    std::string type, nlohmann::json action, nlohmann::json context, nlohmann::json input, iam::Identity caller,
    AuditSet audit)>;

struct RuntimeEnv {
    // Where store work runs; the caller's coroutine never blocks on SQLite.
    boost::asio::any_io_executor blocking;
    // The running flow engine, or null.
    std::function<std::shared_ptr<pipeline::PipelineExecutor>()> executor;
    // The newest stored machine readings (at most `limit`); none without a
    // local telemetry store or when it fails. Read under the connector
    // slot's lock by whoever fills it.
    std::function<std::optional<std::vector<nlohmann::json>>(std::uint64_t limit)> latest_readings;
    std::function<std::shared_ptr<records::AppRecordStore>()> records;
    std::function<std::shared_ptr<lookups::LookupStore>()> lookups;
    std::function<std::shared_ptr<events::EventStore>()> events;
    std::shared_ptr<const events::EventCatalogue> catalogue;
    // Empty: those kinds are unknown.
    MoreSources more_sources;
    MoreActions more_actions;
};

}  // namespace kelm::apps::runtime
