/*
 * Serves the environment and the variables from the current release, and guards variable changes
 * that would switch posting nodes to live. Listing joins the store's entries with the names the
 * live flow refers to. Both writes take the same path: require the release, pass the go-live gate,
 * then touch the store, with store errors mapped to HTTP statuses in one place. The variables
 * store can be null, and each user of it deals with that itself.
 */
#include "api/routes/vars.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/posting_document.hpp"
#include "api/routes/route_mount.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/release_manager.hpp"
#include "finance/posting_nodes.hpp"
#include "flow/model/var_refs.hpp"
#include "flow/vars/vars_store.hpp"
#include "release/environment_info.hpp"

namespace kelm::core {
// The one instantiation behind the extern template declaration in the header; without it, files
// that include the header would have nothing to link against.
template Result<api::routes::SetBody> read_value<api::routes::SetBody>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {
namespace {

using release::vars::VarsError;

// Maps the kind of a store error to its status. Storage leaves the switch by break and ends at the
// 500 below, so a kind without a case of its own would be answered as 500 too.
ApiReply vars_error_reply(const VarsError& error) {
    switch (error.kind()) {
        case VarsError::Kind::invalid: return api_error(400, error.message());
        case VarsError::Kind::defined_in_config: return api_error(409, error.message());
        case VarsError::Kind::not_found: return api_error(404, error.message());
        case VarsError::Kind::storage: break;
    }
    return api_error(500, error.message());
}

// Without a store of its own the instance has nowhere to write.
ApiReply no_vars_file() {
    return vars_error_reply(VarsError::storage("this instance keeps its variables in memory only"));
}

// Returns shared ownership, so the caller can go on reading the document after another one goes
// live. The pointer can be null, which list checks before collecting names.
std::shared_ptr<const pipeline::model::FlowDoc> live_document(const pipeline::PipelineExecutor& engine) {
    return engine.flow_state().live()->flow;
}

}  // namespace

ApiReply EnvironmentApi::get(const ApiState& state) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    return ApiReply{200, release::environment_info((*release)->settings().environment)};
}

ApiReply VarsApi::list(const ApiState& state) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    const auto flow = live_document(**engine);
    const auto& store = (*release)->vars();

    // Made an array explicitly: without a store nothing is pushed, and the reply must still show
    // [] and not null.
    nlohmann::json vars = nlohmann::json::array();
    if (store) {
        for (const auto& entry : store->list()) {
            vars.push_back({{"editable", entry.editable},
                            {"name", entry.name},
                            {"source", std::string(release::vars::var_source_word(entry.source))},
                            {"value", entry.value}});
        }
    }
    const std::vector<std::string> referenced =
        flow ? pipeline::model::collect_var_refs(flow->nodes) : std::vector<std::string>{};
    return ApiReply{200, nlohmann::json{{"names_referenced", referenced},
                                        {"undefined", release::vars::missing_vars(referenced, store.get())},
                                        {"vars", std::move(vars)}}};
}

// An empty result is the only go-ahead. A reply can also be the refusal for a missing release or
// executor, so callers return whatever they get without looking at its status.
std::optional<ApiReply> VarsApi::go_live_gate(const ApiState& state, std::string_view name,
                                              const std::optional<std::string>& value) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    // Required before the environment is looked at, so without an executor set and remove are
    // refused in unprotected environments as well.
    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    const auto& environment = (*release)->settings().environment;
    // An instance with no environment configured counts as unprotected.
    if (!environment || !environment->protected_) return std::nullopt;
    const auto flow = posting_document(**engine);
    if (!flow) return std::nullopt;

    // The store pointer may be null here, because set and remove check for a store only after the
    // gate.
    const auto nodes = finance::golive_changes_needed(*flow, (*release)->vars().get(), name, value);
    if (nodes.empty()) return std::nullopt;
    std::string named;
    // The separator is left out while the text is still empty: nodes a and b give "node 'a', node
    // 'b'".
    for (const auto& node : nodes) named += fmt::format("{}node '{}'", named.empty() ? "" : ", ", node.id);
    return ApiReply{409, nlohmann::json{
                             {"code", "go_live_required"},
                             {"error", fmt::format("'{}' decides whether {} post for real: in the protected "
                                                   "environment '{}' switching it to live needs a go-live request "
                                                   "and a second approver",
                                                   name, named, environment->name)},
                             {"how",
                              "POST /api/golive/requests {var, value, reason}, then a designated approver "
                              "approves it"},
                             {"nodes", finance::node_refs_to_json(nodes)},
                             {"ok", false},
                         }};
}

ApiReply VarsApi::set(const ApiState& state, std::string_view name, const std::string& value) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    // Has to come before the write, so that a refused change leaves the store untouched.
    if (auto refused = go_live_gate(state, name, value)) return std::move(*refused);
    const auto& store = (*release)->vars();
    if (!store) return no_vars_file();
    auto replaced = store->set(name, value);
    if (!replaced) return vars_error_reply(replaced.error());
    // The store reports whether an entry was replaced, and created is the opposite: true for the
    // first set of a name, false for the next.
    return ApiReply{200, nlohmann::json{{"created", !*replaced}, {"ok", true}}};
}

ApiReply VarsApi::remove(const ApiState& state, std::string_view name) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    // A delete is gated too, since the configured value that comes back may be the one that makes
    // a node post for real.
    if (auto refused = go_live_gate(state, name, std::nullopt)) return std::move(*refused);
    const auto& store = (*release)->vars();
    if (!store) return no_vars_file();
    if (auto removed = store->remove(name); !removed) return vars_error_reply(removed.error());
    return ApiReply{200, nlohmann::json{{"ok", true}}};
}

// Called at the end of mount_versions_routes, which makes these routes part of that group;
// mounting them elsewhere as well would register them twice.
void mount_vars_routes(RouteMount& mount) {
    mount.on("GET", "/api/environment", [](RouteCall& call) { return to_response(EnvironmentApi::get(call.state)); });
    mount.on("GET", "/api/vars", [](RouteCall& call) { return to_response(VarsApi::list(call.state)); });
    mount.on("PUT", "/api/vars/{name}", [](RouteCall& call) {
        // The value field is required, so a body without it is refused here and never reaches the
        // gate or the store.
        auto body = read_json_body<SetBody>(call.request);
        if (!body) return std::move(body.error());
        return to_response(VarsApi::set(call.state, path_value(call, "name"), body->value));
    });
    mount.on("DELETE", "/api/vars/{name}",
             [](RouteCall& call) { return to_response(VarsApi::remove(call.state, path_value(call, "name"))); });
}

}  // namespace kelm::api::routes
