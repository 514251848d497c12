// GET /api/examples, GET /api/examples/{id} and POST
// /api/examples/{id}/render: the example gallery for the flow editor and
// agents. Read-only: a render deploys and stores nothing. The operations are
// callable without an HTTP request (the MCP tools call them).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "core/record.hpp"
#include "examples/example_catalogue.hpp"

namespace kelm::api::routes {

class RouteMount;

// The render request: every member optional; `mock` and `prefix` null count
// as absent, `values` null is refused.
struct RenderBody {
    std::map<std::string, nlohmann::json> values;
    std::optional<bool> mock;
    std::optional<std::string> prefix;
};

struct ExamplesApi {
    // Every built-in entry, then every package example's with `package`;
    // `mock_available` unless the environment is protected.
    static ApiReply list(const ApiState& state,
                         std::span<const examples::BuiltinText> builtins = examples::builtin_example_table());
    // The example's catalogue entry, or 404 "no example '<id>'".
    static ApiReply get(std::string_view id,
                        std::span<const examples::BuiltinText> builtins = examples::builtin_example_table());
    static ApiReply render(const ApiState& state, std::string_view id, const RenderBody& body,
                           std::span<const examples::BuiltinText> builtins = examples::builtin_example_table());
};

// The running engine's release management says `environment.protected`; no
// engine or no release management: unprotected.
bool is_protected_environment(const ApiState& state);

ApiReply example_error(int status, std::string message);

void mount_examples_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::RenderBody> {
    using C = api::routes::RenderBody;
    static constexpr std::string_view name = "RenderBody";
    static inline const auto fields =
        FieldList{field("values", &C::values), field("mock", &C::mock), field("prefix", &C::prefix)};
};

}  // namespace kelm::core
