/*
 * Serves the shared draft over HTTP and hands editors' WebSocket upgrades to a session on the
 * engine's collaboration room. Handlers first obtain the executor and answer with its error reply
 * if there is none, then take the room from that engine. A deploy runs in a fixed order: the room
 * hands out the draft under a claim, FlowApi::deploy makes it live, and the room is told the
 * outcome. A discard goes the other way and overwrites the room with the live flow. The mounted
 * routes only parse input, pick the caller and turn the results into responses.
 */
#include "api/routes/collab.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/admitted_socket.hpp"
#include "api/routes/flow_api.hpp"
#include "api/routes/route_mount.hpp"
#include "api/websocket_gate.hpp"
#include "core/text_clean.hpp"
#include "collab/draft_doc.hpp"
#include "collab/room.hpp"
#include "core/record_read.hpp"
#include "iam/identity.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/release_manager.hpp"

namespace kelm::core {
// The header declares this instantiation extern, so it has to be emitted once here; without it,
// code relying on that declaration would not link.
template Result<api::routes::CollabDeployBody> read_value<api::routes::CollabDeployBody>(ValueSource&, NullPolicy);
}

namespace kelm::api::routes {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Empty both when the engine has no release manager and when the manager names no environment;
// callers treat the two alike, as unprotected.
std::optional<std::string> protected_environment(pipeline::PipelineExecutor& engine) {
    const auto release = engine.flow_state().release_manager();
    return release ? release->protected_environment() : std::nullopt;
}

// The result may point into `live`, so the caller must hold its snapshot while using it. With no
// live flow the draft is compared with, or reset to, an empty document; that one is static, so the
// reference stays valid.
const pipeline::model::FlowDoc& live_doc_or_empty(const pipeline::executor::LiveFlow& live) {
    static const pipeline::model::FlowDoc kEmpty;
    return live.flow ? *live.flow : kEmpty;
}

// Ends the draft's deploy however the request ends: an abandoned request
// (its coroutine destroyed before the deploy answered) must not block the
// next deploy of the draft.
class DeployClaim {
public:
    DeployClaim(std::shared_ptr<collab::CollabRoom> room, collab::DraftDeployStart start)
        : room_(std::move(room)), start_(std::move(start)) {}
    // Not copyable: a copy's destructor would end the same deploy a second time.
    DeployClaim(const DeployClaim&) = delete;
    DeployClaim& operator=(const DeployClaim&) = delete;
    ~DeployClaim() {
        if (!done_) room_->finish_draft_deploy(start_, std::nullopt, {}, std::nullopt, {});
    }
    const collab::DraftDeployStart& start() const { return start_; }
    // `done_` is set before the room is called, so the destructor stays silent afterwards even if
    // that call throws.
    void finish(std::optional<std::uint64_t> version, const std::string& actor,
                const std::optional<std::string>& message, const std::vector<std::string>& co_authors) {
        done_ = true;
        room_->finish_draft_deploy(start_, version, actor, message, co_authors);
    }

private:
    // Shared ownership keeps the room alive until the destructor has reported to it.
    std::shared_ptr<collab::CollabRoom> room_;
    collab::DraftDeployStart start_;
    bool done_ = false;
};

std::string caller_name(const RouteCall& call) {
    const auto* identity = call.request.extensions.get<iam::Identity>();
    return identity != nullptr ? identity->name : std::string();
}

}  // namespace

ApiReply CollabApi::draft(const ApiState& state, bool with_flow) {
    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    auto room = (*engine)->collab_room();
    const auto live = (*engine)->flow_state().live();
    json out = room->state_summary();
    // Version and comparison come from the same `live` snapshot, so a deploy landing meanwhile
    // cannot make them describe different flows.
    out["live_version"] = live->version;
    out["unsaved"] = collab::diff_flow_documents(*room, live_doc_or_empty(*live));
    out["protected"] = protected_environment(**engine).has_value();
    if (with_flow) out["flow"] = collab::draft_state_json(*room->shared_draft());
    return ApiReply{200, std::move(out)};
}

// State, caller and body are taken by value because the coroutine outlives the handler that starts
// it. `audit` is a plain pointer and must stay valid until the reply.
asio::awaitable<ApiReply> CollabApi::deploy(ApiState state, std::string caller, AuditCtx* audit,
                                            CollabDeployBody body) {
    auto engine = require_executor(state);
    if (!engine) co_return std::move(engine.error());
    auto room = (*engine)->collab_room();
    const auto live = (*engine)->flow_state().live();
    // Only an unprotected engine refuses a draft equal to the live flow; with a protected
    // environment the deploy goes on. A comparison without a count is read as zero changes.
    if (!protected_environment(**engine)) {
        const json unsaved = collab::diff_flow_documents(*room, live_doc_or_empty(*live));
        if (unsaved.value("count", std::uint64_t{0}) == 0)
            co_return ApiReply{409, json{{"code", "no_changes"},
                                         {"error", "the shared draft has no changes against the live flow"},
                                         {"version", live->version}}};
    }
    auto start = room->begin_draft_deploy();
    if (!start)
        co_return ApiReply{
            409, json{{"code", "deploy_in_progress"}, {"error", "another deploy of the shared draft is running"}}};
    // Built directly after the start succeeds, so each later exit, an exception included, ends the
    // deploy in the room.
    DeployClaim claim(room, std::move(*start));
    // An unreadable draft would read as an empty flow and, deployed, remove
    // every node of the live one. The claim ends here without a version.
    if (!claim.start().doc)
        co_return ApiReply{422, json{{"code", "draft_unreadable"},
                                     {"error", "the shared draft is not a readable flow document: " +
                                                   claim.start().doc.error().with_path()}}};

    DeployRequest request;
    // Copied, not moved: the claim must hand its start back to the room at the end.
    request.flow = *claim.start().doc;
    // The editor changes flows, nodes and edges; the rest stays as live.
    request.keep_live_members = true;
    request.actor = core::clean_line(caller);
    request.message = core::clean_note(body.message);
    // Names are compared after cleaning, and only with the last one kept, so adjacent repeats
    // collapse. With caller "ana", the authors "ana", "bo", "bo" give just "bo".
    for (const auto& name : claim.start().authors) {
        std::string cleaned = core::clean_line(name);
        if (cleaned == request.actor) continue;
        if (!request.co_authors.empty() && request.co_authors.back() == cleaned) continue;
        request.co_authors.push_back(std::move(cleaned));
    }
    audit_set(audit, "source", "shared draft");
    audit_set(audit, "co_authors", request.co_authors);
    request.kind = pipeline::deploy::VersionKind::deploy;
    request.if_version = body.if_version;
    // Copied out now because the request is moved into the deploy, while the room still needs
    // these values afterwards.
    const std::string actor = request.actor;
    const auto message = request.message;
    const auto co_authors = request.co_authors;

    ApiReply reply = co_await FlowApi::deploy(std::move(request), std::move(state), audit);
    // Any status but 200 counts as not deployed: the room gets no version and the reply passes
    // through unchanged.
    if (reply.status != 200) {
        claim.finish(std::nullopt, actor, message, co_authors);
        co_return reply;
    }
    claim.finish(reply.body.value("version", std::uint64_t{0}), actor, message, co_authors);
    reply.body["co_authors"] = co_authors;
    co_return reply;
}

ApiReply CollabApi::discard(const ApiState& state, const std::string& caller, AuditCtx* audit) {
    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    auto room = (*engine)->collab_room();
    const auto live = (*engine)->flow_state().live();
    // Compared before the reset, since the reset replaces the draft whose changes are being
    // counted.
    const json unsaved = collab::diff_flow_documents(*room, live_doc_or_empty(*live));
    const json count = unsaved.value("count", json(nullptr));
    audit_set(audit, "discarded_changes", count);
    room->reset(live_doc_or_empty(*live), live->version, core::clean_line(caller), "discard");
    return ApiReply{
        200, json{{"discarded", count}, {"epoch", room->epoch()}, {"seq", room->seq()}, {"version", live->version}}};
}

void mount_collab_routes(RouteMount& mount) {
    // Reading the draft compares whole documents: off the I/O thread.
    mount.on("GET", "/api/collab/draft", [](RouteCall& call) {
        auto query = read_query(call.query, {"flow"});
        if (!query) return std::move(query.error());
        bool with_flow = false;
        // A missing `flow` means false. The match is exact, so "True" or "1" gets the 400.
        if (auto it = query->find("flow"); it != query->end()) {
            if (it->second == "true")
                with_flow = true;
            else if (it->second != "false")
                return text_response(
                    400, "Failed to deserialize query string: flow: provided string was not `true` or `false`");
        }
        return to_response(CollabApi::draft(call.state, with_flow));
    });
    mount.on("POST", "/api/collab/deploy", [](RouteCall& call, ReplyFn done) {
        auto body = read_json_body<CollabDeployBody>(call.request);
        if (!body) return done(std::move(body.error()));
        // Needed here only for the runtime to spawn on; CollabApi::deploy looks the engine up
        // again from the state.
        auto engine = require_executor(call.state);
        if (!engine) return done(to_response(engine.error()));
        // The audit context lives on the request until the reply is sent.
        asio::co_spawn((*engine)->runtime(),
                       CollabApi::deploy(call.state, caller_name(call), audit_of(call), std::move(*body)),
                       [done = std::move(done)](std::exception_ptr failed, ApiReply reply) {
                           // An exception that leaves the coroutine becomes a plain 500 without
                           // its details; `reply` carries no result in that case.
                           if (failed) return done(to_response(iam_error(500, "internal error")));
                           done(to_response(reply));
                       });
    });
    // The reset writes nothing to disk itself, but compares whole documents.
    mount.on("POST", "/api/collab/discard", [](RouteCall& call) {
        return to_response(CollabApi::discard(call.state, caller_name(call), audit_of(call)));
    });
    mount.gate("GET", "/api/ws/collab", websocket_upgrade_gate());
    mount.on("GET", "/api/ws/collab", [](RouteCall& call, ReplyFn done) {
        auto engine = require_executor(call.state);
        if (!engine) return done(to_response(engine.error()));
        const auto* identity = call.request.extensions.get<iam::Identity>();
        CollabPeerParams params;
        params.name = core::clean_line(identity != nullptr ? identity->name : std::string());
        if (identity != nullptr) {
            params.account = identity->account;
            params.email = identity->email;
            params.role = identity->role;
        }
        // Read once at the upgrade; the session passes this value to the room when it joins.
        params.protected_environment = protected_environment(**engine);
        // The session asks this caller again before joining and before each ops, presence or
        // resync frame.
        params.caller = SocketCaller::of(call);
        // Nothing joins the room yet: the session starts when the socket opens and joins on the
        // client's hello.
        done(http::WebSocketUpgrade{
            {}, admitted_session(CollabApi::session((*engine)->runtime(), (*engine)->collab_room(), std::move(params)),
                                 SocketCaller::of(call))});
    });
}

}  // namespace kelm::api::routes
