// The instance's environment and its variables: show the environment, list
// the variables with the names the live flow reads, and set or delete the
// entries of vars.json. In a protected environment a change that would make
// a posting node post for real is refused: that takes a go-live request and
// a second approver.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/api_types.hpp"
#include "api/router.hpp"
#include "core/record.hpp"

namespace kelm::api::routes {

class RouteMount;

// The body of a set.
struct SetBody {
    std::string value;
};

struct EnvironmentApi {
    // {configured, name, color, protected}.
    static ApiReply get(const ApiState& state);
};

struct VarsApi {
    // {vars, names_referenced, undefined}, the last two from the live flow.
    static ApiReply list(const ApiState& state);
    // {ok: true, created}.
    static ApiReply set(const ApiState& state, std::string_view name, const std::string& value);
    // {ok: true}; deleting an override brings the configured value back.
    static ApiReply remove(const ApiState& state, std::string_view name);
    // None when the change may go ahead; else the 409 {ok, code
    // "go_live_required", error, nodes, how}. `value` none is a delete.
    static std::optional<ApiReply> go_live_gate(const ApiState& state, std::string_view name,
                                                const std::optional<std::string>& value);
};

// The environment and variables routes.
void mount_vars_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::SetBody> {
    static constexpr std::string_view name = "SetBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("value", &api::routes::SetBody::value).required()};
};

extern template Result<api::routes::SetBody> read_value<api::routes::SetBody>(ValueSource&, NullPolicy);

}  // namespace kelm::core
