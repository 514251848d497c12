// The flow API: reading the live flow, checking and dry-running a document,
// the newest record of a route key, and the one deploy every route that
// makes a new live version goes through (the direct deploy here, the shared
// draft, rollbacks and approved promotions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "api/request_context.hpp"
#include "core/record.hpp"
#include "engine/deploy/flow_deploy.hpp"
#include "flow/model/flow_doc.hpp"
#include "flow/model/flow_issue.hpp"

namespace kelm::pipeline::executor {
struct LiveFlow;
}

namespace kelm::api::routes {

using pipeline::deploy::DeployRequest;

struct PutBody {
    pipeline::model::FlowDoc flow;
    std::optional<std::uint64_t> if_version;
    std::optional<std::string> message;
};

struct ValidateBody {
    pipeline::model::FlowDoc flow;
};

struct TestBody {
    pipeline::model::FlowDoc flow;
    std::string source_node;
    std::optional<nlohmann::json> record;
};

struct FlowApi {
    // The deploy of a complete document by `caller`: the name and message
    // cleaned, then `deploy` with kind deploy.
    static boost::asio::awaitable<ApiReply> put(ApiState state, std::string caller, AuditCtx* audit, PutBody body);

    // The one road to a new live version. Callers clean `actor` and
    // `message` and add their own audit detail first; this adds `kind`,
    // `message`, then `summary` on success or the error. 503 without an
    // engine (no detail added), 403 in a protected environment, 409 on a
    // stale `if_version`, 422 for a document with issues, 500 when it could
    // not be stored.
    static boost::asio::awaitable<ApiReply> deploy(DeployRequest request, ApiState state, AuditCtx* audit);

    // {version, flow, seeded, warnings, js, sample_record, environment}.
    static ApiReply get(const ApiState& state);
    // {errors, warnings} of the document as sent; 200 also with errors.
    static boost::asio::awaitable<ApiReply> validate(ApiState state, ValidateBody body);
    // The dry run of one source's pipeline, its reply masked.
    static boost::asio::awaitable<ApiReply> test(ApiState state, TestBody body);
    // {key, record, ts} of the newest record `match` covers, the record
    // masked; 404 {error} when there is none.
    static ApiReply last_record(const ApiState& state, std::string_view match);
};

// The live flow's warnings, each once: those GET /api/flow reports with it
// (checks, sinks, printers and lookups the service lacks, variables).
std::vector<pipeline::model::FlowWarning> collect_flow_status(const pipeline::PipelineExecutor& engine,
                                                              const pipeline::deploy::FlowServices& services,
                                                              const pipeline::model::FlowDoc& doc);
// The same over the services the state reaches; none while it has none.
std::vector<pipeline::model::FlowWarning> collect_flow_status(const ApiState& state,
                                                              const pipeline::PipelineExecutor& engine,
                                                              const pipeline::model::FlowDoc& doc);

// The deployed document as GET /api/flow shows it, which the MCP flow
// resource serves too: a change here reaches both.
std::shared_ptr<const pipeline::model::FlowDoc> shown_flow_doc(const pipeline::executor::LiveFlow& live);

// The fixed machine record the editor offers for a first test, stamped now.
nlohmann::json sample_record();

class RouteMount;
void mount_flow_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::PutBody> {
    using C = api::routes::PutBody;
    static constexpr std::string_view name = "PutBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("flow", &C::flow).required(),
                                                 field("if_version", &C::if_version), field("message", &C::message)};
};

template <>
struct RecordInfo<api::routes::ValidateBody> {
    using C = api::routes::ValidateBody;
    static constexpr std::string_view name = "ValidateBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("flow", &C::flow).required()};
};

template <>
struct RecordInfo<api::routes::TestBody> {
    using C = api::routes::TestBody;
    static constexpr std::string_view name = "TestBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields =
        FieldList{field("flow", &C::flow).required(), field("source_node", &C::source_node).required(),
                   field("record", &C::record)};
};

extern template Result<api::routes::PutBody> read_value<api::routes::PutBody>(ValueSource&, NullPolicy);
extern template Result<api::routes::ValidateBody> read_value<api::routes::ValidateBody>(ValueSource&, NullPolicy);
extern template Result<api::routes::TestBody> read_value<api::routes::TestBody>(ValueSource&, NullPolicy);

}  // namespace kelm::core
