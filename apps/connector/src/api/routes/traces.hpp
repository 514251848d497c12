// The engine's trace routes: the OpenAPI documents http nodes validate
// against, listed and uploaded. Uploads live in the running engine's
// registry only; nothing is written to disk.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "api/api_types.hpp"
#include "api/router.hpp"
#include "core/record.hpp"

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

// Letters, digits, '_', '-' and '.', at least one.
bool is_spec_name(std::string_view name);

void mount_traces_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::OpenApiBody> {
    static constexpr std::string_view name = "OpenApiBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = std::tuple{field("spec", &api::routes::OpenApiBody::spec).required()};
};

extern template Result<api::routes::OpenApiBody> read_value<api::routes::OpenApiBody>(ValueSource&, NullPolicy);

}  // namespace kelm::core
