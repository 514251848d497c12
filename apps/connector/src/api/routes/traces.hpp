// The engine's trace routes: the flow engine's sampled traces (the newest
// summaries and one whole trace), and the OpenAPI documents http nodes
// validate against, listed and uploaded. Uploads live in the running
// engine's registry only; nothing is written to disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_types.hpp"
#include "api/router.hpp"
#include "core/record.hpp"

namespace kelm::pipeline::store {
class TraceStore;
}

namespace kelm::api::routes {

class RouteMount;

// The body of an upload; other keys are ignored.
struct OpenApiBody {
    nlohmann::json spec;
};

struct OpenApiApi {
    // {specs: [names]}; empty while no flow engine runs.
    static ApiReply list(const ApiState& state);
    // {ok: true, name}; 400 for a bad name or a refused document, 503
    // without a flow engine. Blocks while the document is indexed.
    static ApiReply upsert(const ApiState& state, std::string_view name, nlohmann::json spec);
};

struct TracesApi {
    // {"traces": [...]} newest first; `limit` absent: 50 (the store makes it
    // 1..500). Empty without a store. Blocking.
    static ApiReply list(const pipeline::store::TraceStore* store, std::optional<std::uint64_t> limit);
    // The trace with `found` true, or 404 {"invocation_id", "found": false,
    // "error"}. Blocking.
    static ApiReply get(const pipeline::store::TraceStore* store, std::uint64_t invocation_id);
};

// Letters, digits, '_', '-' and '.', at least one.
bool is_spec_name(std::string_view name);

void mount_traces_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::OpenApiBody> {
    static constexpr std::string_view name = "OpenApiBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("spec", &api::routes::OpenApiBody::spec).required()};
};

extern template Result<api::routes::OpenApiBody> read_value<api::routes::OpenApiBody>(ValueSource&, NullPolicy);

}  // namespace kelm::core
