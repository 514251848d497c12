#include "api/routes/versions.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "api/http_util.hpp"
#include "api/request_context.hpp"
#include "api/request_readers.hpp"
#include "api/routes/flow_api.hpp"
#include "api/routes/off_runtime.hpp"
#include "api/routes/route_mount.hpp"
#include "api/routes/vars.hpp"
#include "core/text_clean.hpp"
#include "engine/deploy/flow_install.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/release_manager.hpp"
#include "iam/identity.hpp"
#include "release/versions/version_diff.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::core {
template Result<api::routes::RollbackBody> read_value<api::routes::RollbackBody>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {
namespace {

using release::versions::StoredVersion;
using release::versions::VersionStore;

constexpr std::uint64_t kDefaultPage = 50;
constexpr std::uint64_t kMaxPage = 500;

ApiReply store_error(const Error& error) {
    return api_error(500, "version store: " + error.chain());
}

// The release manager's version store; 503 while release management (or
// its history) is not there.
std::expected<std::shared_ptr<VersionStore>, ApiReply> version_store(const ApiState& state) {
    auto release = require_release(state);
    if (!release) return std::unexpected(std::move(release.error()));
    if (!(*release)->versions()) return std::unexpected(api_error(503, "release management is not initialised"));
    return (*release)->versions();
}

// The version with its documents, or the reply that says why not.
std::expected<StoredVersion, ApiReply> read_version(VersionStore& store, std::uint64_t number) {
    auto stored = store.get(number);
    if (!stored) return std::unexpected(store_error(stored.error()));
    if (!*stored) return std::unexpected(version_not_found(number));
    return std::move(**stored);
}

std::uint64_t live_version(const pipeline::PipelineExecutor& engine) {
    return engine.flow_state().live()->version;
}

// `{n}` as an unsigned 64-bit number, else the path refusal.
std::expected<std::uint64_t, Refusal> path_number(const RouteCall& call) {
    return path_u64(path_value(call, "n"));
}

// No Content-Type: a rollback without body fields.
std::expected<RollbackBody, Refusal> rollback_body(const http::Request& request) {
    if (!find_header(request.headers, "content-type")) return RollbackBody{};
    return read_json_body<RollbackBody>(request);
}

}  // namespace

ApiReply version_not_found(std::uint64_t number) {
    return iam_error(404,
                     fmt::format("version {} does not exist (never deployed, or pruned by versions.keep)", number));
}

ApiReply VersionsApi::list(const ApiState& state, std::optional<std::uint64_t> before,
                           std::optional<std::uint64_t> limit) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    const std::uint64_t current = live_version(**engine);
    auto store = version_store(state);
    if (!store) return std::move(store.error());

    const std::uint64_t page = std::clamp<std::uint64_t>(limit.value_or(kDefaultPage), 1, kMaxPage);
    constexpr auto kNewest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto bound = static_cast<std::int64_t>(std::min(before.value_or(kNewest), kNewest));
    auto rows = (*store)->list(bound, page + 1);
    if (!rows) return store_error(rows.error());
    const bool more = rows->size() > page;
    if (more) rows->resize(page);

    nlohmann::json versions = nlohmann::json::array();
    for (const auto& meta : *rows) versions.push_back(meta.to_json());
    const auto keep = (*release)->keep();
    return ApiReply{200, nlohmann::json{{"current", current},
                                        {"more", more},
                                        {"retention", keep ? nlohmann::json(*keep) : nlohmann::json(nullptr)},
                                        {"versions", std::move(versions)}}};
}

ApiReply VersionsApi::get(const ApiState& state, std::uint64_t number, iam::Role role) {
    auto store = version_store(state);
    if (!store) return std::move(store.error());
    auto version = read_version(**store, number);
    if (!version) return std::move(version.error());
    nlohmann::json body = version->meta.to_json();
    body["flow"] = version->flow.to_json_value();
    const nlohmann::json defs = core::to_json_value(version->defs);
    body["catalogue"] = defs.at("catalogue");
    body["lookups"] = defs.at("lookups");
    // The apps document holds every app's whole definition, drafts and
    // unpublished apps included, which only editors may read.
    if (version->defs.apps && role >= iam::Role::Editor) body["apps"] = *version->defs.apps;
    return ApiReply{200, std::move(body)};
}

ApiReply VersionsApi::diff(const ApiState& state, std::uint64_t from, std::optional<std::uint64_t> to) {
    auto store = version_store(state);
    if (!store) return std::move(store.error());
    if (!to) {
        auto engine = require_executor(state);
        if (!engine) return std::move(engine.error());
        to = live_version(**engine);
    }
    auto older = read_version(**store, from);
    if (!older) return std::move(older.error());
    auto newer = read_version(**store, *to);
    if (!newer) return std::move(newer.error());
    nlohmann::json body = release::versions::diff_versions(older->flow, older->defs, newer->flow, newer->defs);
    body["from"] = from;
    body["to"] = *to;
    return ApiReply{200, std::move(body)};
}

boost::asio::awaitable<ApiReply> VersionsApi::rollback(ApiState state, std::string actor, AuditCtx* audit,
                                                       std::uint64_t number, RollbackBody body) {
    auto store = version_store(state);
    if (!store) co_return std::move(store.error());
    // SQLite and a parse of the whole version: not on the runtime's threads.
    auto version = co_await off_runtime(state, [&] { return read_version(**store, number); });
    if (!version) co_return std::move(version.error());
    if (audit != nullptr) audit->set("rollback_of", number);

    pipeline::deploy::DeployRequest request;
    request.kind = pipeline::deploy::VersionKind::rollback;
    request.actor = core::clean_line(actor);
    request.message = core::clean_note(
        std::optional<std::string>(body.message ? *body.message : fmt::format("Rollback to version {}", number)));
    request.rollback_of = number;
    request.if_version = body.if_version;
    request.flow = std::move(version->flow);
    // Applied under the deploy lock, so that another rollback's or
    // promotion's cannot land between them and this flow. Event types and
    // tables stay applied when the deploy is refused later: they only add or
    // update, so the live flow keeps working with them; the apps document
    // the version replaced is put back.
    request.apply_definitions = [defs = std::move(version->defs)] {
        return pipeline::deploy::apply_version_definitions(defs);
    };

    ApiReply reply = co_await FlowApi::deploy(std::move(request), state, audit);
    if (reply.status == 200 && reply.body.is_object()) reply.body["rolled_back_from"] = number;
    co_return reply;
}

void mount_versions_routes(RouteMount& mount) {
    mount.on("GET", "/api/versions", [](RouteCall& call) {
        auto query = read_query(call.query, {"before", "limit"});
        if (!query) return std::move(query.error());
        auto before = query_u64(*query, "before");
        if (!before) return std::move(before.error());
        auto limit = query_u64(*query, "limit");
        if (!limit) return std::move(limit.error());
        return to_response(VersionsApi::list(call.state, *before, *limit));
    });
    mount.on("GET", "/api/versions/diff", [](RouteCall& call) {
        auto query = read_query(call.query, {"from", "to"});
        if (!query) return std::move(query.error());
        auto from = query_u64(*query, "from");
        if (!from) return std::move(from.error());
        if (!*from) return text_response(400, "Failed to deserialize query string: missing field `from`");
        auto to = query_u64(*query, "to");
        if (!to) return std::move(to.error());
        return to_response(VersionsApi::diff(call.state, **from, *to));
    });
    mount.on("GET", "/api/versions/{n}", [](RouteCall& call) {
        auto number = path_number(call);
        if (!number) return std::move(number.error());
        return to_response(VersionsApi::get(call.state, *number, caller_identity(call).role));
    });
    // Answered when the rollback on the engine's runtime ends, holding no
    // thread meanwhile: a handler waiting on the blocking pool would take a
    // thread the deploy itself needs, and four at once would stop the pool.
    mount.on("POST", "/api/versions/{n}/rollback", [](RouteCall& call, ReplyFn done) {
        auto number = path_number(call);
        if (!number) return done(std::move(number.error()));
        auto body = rollback_body(call.request);
        if (!body) return done(std::move(body.error()));
        auto engine = require_executor(call.state);
        if (!engine) return done(to_response(engine.error()));
        const auto* identity = call.request.extensions.get<iam::Identity>();
        std::string actor = identity != nullptr ? identity->name : std::string();
        // The audit context lives on the request until the reply is sent.
        boost::asio::co_spawn(
            (*engine)->runtime(),
            VersionsApi::rollback(call.state, std::move(actor), audit_of(call), *number, std::move(*body)),
            [done = std::move(done)](std::exception_ptr failed, ApiReply reply) {
                if (failed) return done(to_response(iam_error(500, "internal error")));
                done(to_response(reply));
            });
    });
    mount_vars_routes(mount);
}

}  // namespace kelm::api::routes
