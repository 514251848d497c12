/*
 * Answers requests for an app's page view, its data sources and its actions. Each request first
 * picks the draft or published definition and checks the caller's role in find_app_for_caller;
 * only then is the body read. The view is built at once, while data and actions are coroutines
 * that answer_later starts on an executor and whose reply goes out through a callback.
 * app_runtime_env gives the app layer its access to the stores and the engine, which are looked up
 * mostly at the time of use. Failures become replies with their own status, and for actions they
 * also go into the audit entry.
 */
#include "api/routes/apps_runtime.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "api/api_state.hpp"
#include "api/http_util.hpp"
#include "api/request_context.hpp"
#include "api/request_readers.hpp"
#include "api/routes/apps.hpp"
#include "api/routes/apps_operations.hpp"
#include "api/routes/route_mount.hpp"
#include "apps/access_rules.hpp"
#include "apps/records/app_record_store.hpp"
#include "apps/runtime/actions.hpp"
#include "apps/runtime/data_sources.hpp"
#include "apps/runtime/runtime_view.hpp"
#include "core/json_text_reader.hpp"
#include "engine/executor/executor.hpp"
#include "events/event_catalogue.hpp"
#include "events/event_store.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::api::routes {
namespace {

namespace asio = boost::asio;
using apps::records::AppError;
using apps::records::AppErrorKind;
using iam::Role;
using nlohmann::json;

ApiReply error_reply(const AppError& error) {
    return ApiReply{error.http_status(), error.to_json()};
}

// The lock covers only the copying of the pointer. The caller's shared_ptr then keeps the executor
// alive even if the engine is replaced meanwhile. Null means there is no state or no engine.
std::shared_ptr<pipeline::PipelineExecutor> running_executor(const ApiState& state) {
    if (!state) return nullptr;
    std::shared_lock lock(state->lock);
    return state->engine ? state->engine->executor() : nullptr;
}

// An absent or null `input` is {}.
std::expected<json, std::string> read_action_input(std::string_view body) {
    if (body.empty()) return json::object();
    auto parsed = core::parse_json_text(body);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    json& value = *parsed;
    if (!value.is_object()) return std::unexpected(std::string("the body must be a JSON object"));
    auto it = value.find("input");
    if (it == value.end() || it->is_null()) return json::object();
    // An `input` of another type, such as a list, is passed on as it is. The action refuses it
    // after the role check, where the refusal can be audited.
    return std::move(*it);
}

ApiReply bad_body(const std::string& reason) {
    return api_error(400, "invalid request body: " + reason);
}

}  // namespace

// Finds an app by slug first and by id second, so if one app's slug equals another's id, the slug
// wins. The result is a copy, which stays valid after the store's document changes.
std::variant<ChosenApp, ApiReply> find_app_for_caller(const apps::AppsFile& store, std::string_view segment,
                                                      bool draft, const iam::Identity& caller) {
    // `entry` points into this snapshot, so the snapshot must be kept until the definition is
    // copied.
    const auto doc = store.snapshot();
    const apps::AppEntry* entry = nullptr;
    for (const auto& [id, candidate] : doc->apps) {
        if (candidate.slug == segment) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) {
        auto by_id = doc->apps.find(std::string(segment));
        if (by_id != doc->apps.end()) entry = &by_id->second;
    }
    if (entry == nullptr) return api_error(404, fmt::format("no app '{}'", segment));
    ChosenApp chosen;
    // A draft needs an editor whatever role the app itself asks for; the app's own role is checked
    // afterwards as well.
    if (draft) {
        if (caller.role < Role::Editor)
            return error_reply(AppError::forbidden("the draft of an app", Role::Editor, caller.role));
        chosen = ChosenApp{entry->draft, entry->rev};
    } else {
        if (!entry->published) return api_error(404, fmt::format("the app '{}' is not published", segment));
        chosen = ChosenApp{*entry->published, entry->published_rev};
    }
    // The role comes from the definition chosen above, so a draft that changes the role is judged
    // by its new value.
    const Role required = apps::app_role(chosen.definition);
    if (caller.role < required)
        return error_reply(AppError::forbidden(fmt::format("the app '{}'", segment), required, caller.role));
    return chosen;
}

// The callbacks hold the state by value, which keeps it alive as long as the environment. They
// look up the engine and stores when called, so a store put in later is the one used.
apps::runtime::RuntimeEnv app_runtime_env(const ApiState& state) {
    apps::runtime::RuntimeEnv env;
    if (state) env.blocking = state->blocking;
    env.executor = [state] { return running_executor(state); };
    env.latest_readings = [state](std::uint64_t limit) -> std::optional<std::vector<json>> {
        if (!state) return std::nullopt;
        // Held while reading, so a restart of the connector cannot swap the
        // store underneath.
        std::shared_lock lock(state->lock);
        if (!state->telemetry) return std::nullopt;
        // A missing store and a failed read both give none; the caller cannot tell them apart.
        auto latest = state->telemetry->latest_records(limit);
        if (!latest) return std::nullopt;
        return std::move(*latest);
    };
    env.records = []() -> std::shared_ptr<apps::records::AppRecordStore> {
        auto store = apps::records::app_record_store_slot().get();
        return store ? *store : nullptr;
    };
    env.lookups = [] { return lookups::lookup_store(); };
    env.events = []() -> std::shared_ptr<events::EventStore> {
        auto store = events::event_store();
        return store ? *store : nullptr;
    };
    env.catalogue = events::event_catalogue();
    env.more_sources = operations_sources(state);
    env.more_actions = operations_actions(state);
    return env;
}

ApiReply AppsRuntimeApi::runtime(const ApiState& state, const iam::Identity& caller, std::string_view slug,
                                 bool draft) {
    auto chosen = find_app_for_caller(*current_app_store(state), slug, draft, caller);
    if (auto* refused = std::get_if<ApiReply>(&chosen)) return std::move(*refused);
    auto& app = std::get<ChosenApp>(chosen);
    try {
        json view = apps::runtime::app_runtime_view(app.definition, caller.role, *events::event_catalogue());
        json user{{"name", caller.name}, {"role", std::string(caller.role.as_str())}};
        user["email"] = caller.email ? json(*caller.email) : json(nullptr);
        return ApiReply{200, json{{"app", std::move(view)}, {"draft", draft}, {"rev", app.rev}, {"user", user}}};
    } catch (const std::exception& failed) {
        return api_error(500, failed.what());
    }
}

// The arguments are taken by value because the coroutine runs after the route handler has
// returned, when references into the request could dangle.
asio::awaitable<ApiReply> AppsRuntimeApi::data(ApiState state, iam::Identity caller, std::string slug,
                                               std::string source, bool draft, std::string body) {
    // The app is checked before the body is parsed: a bad body sent to an unknown app gets 404,
    // not 400.
    auto chosen = find_app_for_caller(*current_app_store(state), slug, draft, caller);
    if (auto* refused = std::get_if<ApiReply>(&chosen)) co_return std::move(*refused);
    auto request = apps::runtime::read_data_req(body);
    if (!request) co_return bad_body(request.error());
    auto env = app_runtime_env(state);
    json app = std::move(std::get<ChosenApp>(chosen).definition);
    auto answer = co_await apps::runtime::data_source(std::move(env), std::move(app), std::move(source),
                                                      std::move(*request), std::move(caller));
    if (!answer) co_return error_reply(answer.error());
    co_return ApiReply{200, std::move(*answer)};
}

// Checks run in a fixed order: app, body, action name, role, input type. A caller without the role
// therefore learns nothing about whether the input was acceptable.
asio::awaitable<ApiReply> AppsRuntimeApi::action(ApiState state, iam::Identity caller, apps::runtime::AuditSet audit,
                                                 std::string slug, std::string name, bool draft, std::string body) {
    auto chosen = find_app_for_caller(*current_app_store(state), slug, draft, caller);
    if (auto* refused = std::get_if<ApiReply>(&chosen)) co_return std::move(*refused);
    auto input = read_action_input(body);
    if (!input) co_return bad_body(input.error());
    json app = std::move(std::get<ChosenApp>(chosen).definition);

    // From here on a refusal is also written to the audit entry under "error". The earlier
    // returns, for the app and for the body, do not pass through it.
    auto refuse = [&](const AppError& error) {
        const json reply = error.to_json();
        if (audit) audit("error", reply.contains("error") ? reply.at("error") : json(nullptr));
        return ApiReply{error.http_status(), reply};
    };
    const json* actions = app.is_object() && app.contains("actions") && app.at("actions").is_object()
                              ? &app.at("actions")
                              : nullptr;
    if (actions == nullptr || !actions->contains(name))
        co_return refuse(AppError::of(AppErrorKind::NotFound, fmt::format("no action '{}'", name)));
    // An action whose role cannot be determined falls back to Admin, so it is closed to lower
    // roles instead of open.
    const Role required = apps::app_action_role(app, name).value_or(Role::Admin);
    if (caller.role < required)
        co_return refuse(AppError::forbidden(fmt::format("action '{}'", name), required, caller.role));
    if (!input->is_object()) co_return refuse(AppError::of(AppErrorKind::Invalid, "`input` must be an object"));
    // This must be a copy: `actions` points into `app`, which is moved away when the action is
    // run.
    json definition = actions->at(name);
    const std::string type =
        definition.is_object() && definition.contains("type") && definition.at("type").is_string()
            ? definition.at("type").get<std::string>()
            : std::string();
    // Written before the run, so an action that fails midway is still named in the audit. The test
    // is needed because calling an empty function object throws.
    if (audit) {
        audit("app", apps::app_id_of(app));
        audit("action", name);
        audit("type", type);
    }
    auto env = app_runtime_env(state);
    apps::runtime::ActionOutcome outcome;
    if (type == "sequence") {
        outcome = co_await apps::runtime::run_sequence(std::move(env), std::move(app), std::move(definition),
                                                       std::move(*input), std::move(caller), audit);
    } else {
        outcome = co_await apps::runtime::run_action(std::move(env), std::move(app), std::move(definition),
                                                     std::move(name), std::move(*input), std::move(caller), audit);
    }
    // A successful outcome carries its own status, which is passed on and need not be 200.
    if (!outcome) co_return refuse(outcome.error());
    co_return ApiReply{outcome->status, std::move(outcome->body)};
}

namespace {

// An absent flag means the published app. Callers must tell the two tests apart: `!draft` asks
// whether the query was refused, `*draft` is the flag itself.
std::expected<bool, http::Response> draft_flag(const RouteCall& call) {
    auto query = read_query(call.query, {"draft"});
    if (!query) return std::unexpected(std::move(query.error()));
    auto draft = query_bool(*query, "draft");
    if (!draft) return std::unexpected(std::move(draft.error()));
    return draft->value_or(false);
}

// Prefers the state's own runtime, then that of the running engine, then the blocking pool, so
// requests are answered even while no engine runs. An empty executor means there is nowhere to
// run.
asio::any_io_executor where_to_run(const ApiState& state) {
    if (!state) return {};
    if (state->runtime) return state->runtime;
    if (auto engine = running_executor(state)) return engine->runtime();
    return state->blocking;
}

// `work` does not start until it is spawned, so on the early return it is dropped without having
// run. A non-empty runtime implies a state, which is why `call.state` can be followed in the same
// condition.
void answer_later(RouteCall& call, ReplyFn done, asio::awaitable<ApiReply> work) {
    const auto runtime = where_to_run(call.state);
    if (!runtime || !call.state->blocking) return done(json_reply(500, api_error(500, "internal error").body));
    asio::co_spawn(runtime, std::move(work), [done = std::move(done)](std::exception_ptr failed, ApiReply reply) {
        // An exception that escapes the coroutine is answered with a fixed text; its own message
        // is not sent.
        if (failed) return done(json_reply(500, api_error(500, "internal error").body));
        done(json_reply(reply.status, reply.body));
    });
}

}  // namespace

http::Response app_runtime_route(RouteCall& call) {
    auto draft = draft_flag(call);
    if (!draft) return std::move(draft.error());
    return to_response(AppsRuntimeApi::runtime(call.state, caller_identity(call), path_value(call, "slug"), *draft));
}

void app_data_route(RouteCall& call, ReplyFn done) {
    auto draft = draft_flag(call);
    if (!draft) return done(std::move(draft.error()));
    // The coroutine gets its own copies of the path values and the body, as `call` may be gone by
    // the time it runs.
    answer_later(call, std::move(done),
                 AppsRuntimeApi::data(call.state, caller_identity(call), path_value(call, "slug"),
                                      path_value(call, "source"), *draft, call.request.body));
}

void app_action_route(RouteCall& call, ReplyFn done) {
    auto draft = draft_flag(call);
    if (!draft) return done(std::move(draft.error()));
    // The entry outlives the request's handler: the detail is written when
    // the reply is recorded.
    apps::runtime::AuditSet audit;
    // If the request has no audit context, `audit` stays empty and the action runs without
    // recording. The lambda keeps its own copy of the context reference.
    if (const auto* ref = call.request.extensions.get<AuditCtxRef>(); ref != nullptr && *ref)
        audit = [ctx = *ref](std::string key, json value) { ctx->set(std::move(key), std::move(value)); };
    answer_later(call, std::move(done),
                 AppsRuntimeApi::action(call.state, caller_identity(call), std::move(audit), path_value(call, "slug"),
                                        path_value(call, "action"), *draft, call.request.body));
}

}  // namespace kelm::api::routes
