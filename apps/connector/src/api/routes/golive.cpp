/*
 * Serves go-live requests over HTTP: a route lambda reads the query, path id or JSON body, passes
 * it to a static API method, and turns the returned `ApiReply` into a response. The methods do
 * their work on a `GoLiveStore` built per call over the process-wide `ApprovalStore`, so no state
 * is kept here between calls. Filing, deciding and the posting status first gather settings from
 * the release manager, and stop with its refusal when there is none; listing and cancelling need
 * the store alone. Expected failures travel as return values, and exceptions thrown during store
 * work become a 500.
 */
#include "api/routes/golive.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/approvals.hpp"
#include "api/routes/posting_document.hpp"
#include "api/routes/route_mount.hpp"
#include "core/text.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/release_manager.hpp"
#include "finance/golive/golive_store.hpp"
#include "finance/golive/posting_view.hpp"
#include "finance/settings_holder.hpp"
#include "flow/approvals/approval_store.hpp"
#include "release/environment_info.hpp"

namespace kelm::api::routes {
namespace {

using finance::GoLiveError;
using finance::GoLiveRequest;
using finance::GoLiveStore;
using pipeline::approvals::ApprovalStore;

// Matching against these is exact, so case matters. The order shows to clients too, since the 400
// message joins the list as it stands.
constexpr std::array<std::string_view, 5> kGoLiveStatusWords = {"pending", "approved", "rejected", "cancelled", "expired"};

ApiReply golive_error_reply(const GoLiveError& error) {
    return ApiReply{error.status(), error.body()};
}

// Shared ending of file, decide and cancel: the changed request goes out under `request` with `ok`
// true, while a store error keeps its own status and body, such as 404 with code `not_found` for
// an unknown id.
ApiReply request_reply(const finance::GoLiveResult<GoLiveRequest>& result) {
    if (!result) return golive_error_reply(result.error());
    return ApiReply{200, nlohmann::json{{"ok", true}, {"request", finance::golive_request_to_json(*result)}}};
}

// The store is built inside the `try`, so a failure to open it is answered like a failure in
// `work`. Whatever a caller computes before this call, such as `context_of`, lies outside the
// catch.
template <class F>
ApiReply on_golive_store(F work) {
    try {
        GoLiveStore store(ApprovalStore::shared());
        return work(store);
    } catch (const std::exception& e) {
        return api_error(500, e.what());
    }
}

// Gathered anew for each call, so a decision is judged by the settings and variables of that
// moment rather than those at filing. With no environment configured, the two environment fields
// keep the defaults of `GoLiveContext`.
finance::GoLiveContext context_of(const pipeline::ReleaseManager& release) {
    finance::GoLiveContext context;
    if (const auto& environment = release.settings().environment) {
        context.environment_protected = environment->protected_;
        context.environment_name = environment->name;
    }
    context.settings = finance::finance_settings().go_live;
    context.vars = release.vars().get();
    return context;
}

// Splits a comma-separated filter: "pending, approved" breaks at index 7, and the second piece "
// approved" is trimmed before the lookup. An absent or blank filter gives an empty list, which
// means no filtering by status. One unknown word refuses the whole filter, and repeated words are
// kept.
std::expected<std::vector<std::string>, ApiReply> golive_statuses(const std::optional<std::string>& raw) {
    std::vector<std::string> out;
    const std::string_view text = raw ? core::trim_unicode(*raw) : std::string_view();
    if (text.empty()) return out;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        // `start` may equal the length but not pass it, so `substr` stays in range. For "pending,"
        // it is 8, the piece is empty, and the lookup refuses it instead of ignoring the trailing
        // comma.
        const auto piece =
            core::trim_unicode(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (std::ranges::find(kGoLiveStatusWords, piece) == kGoLiveStatusWords.end())
            return std::unexpected(api_error(
                400, fmt::format("status '{}' is not one of {}", piece, fmt::join(kGoLiveStatusWords, ", "))));
        out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Passes `status` and `var` on as received, because `GoLiveApi::list` trims and checks them itself
// and so treats callers that skip the routes alike. A missing `limit` stays empty and gets its
// default there.
std::expected<GoLiveListQuery, Refusal> list_query(std::string_view raw) {
    auto values = read_query(raw, {"status", "var", "limit"});
    if (!values) return std::unexpected(std::move(values.error()));
    GoLiveListQuery query;
    if (const auto it = values->find("status"); it != values->end()) query.status = it->second;
    if (const auto it = values->find("var"); it != values->end()) query.var = it->second;
    auto limit = query_u64(*values, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    query.limit = *limit;
    return query;
}

// Yields JSON null when the reply has no `request` object or the key is absent, so audit code can
// ask without checking the reply's shape first.
nlohmann::json request_member(const ApiReply& reply, std::string_view key) {
    const auto request = reply.body.find("request");
    if (request == reply.body.end() || !request->is_object()) return nullptr;
    const auto value = request->find(key);
    return value == request->end() ? nlohmann::json(nullptr) : *value;
}

}  // namespace

ApiReply ApprovalsApi::posting_status(const ApiState& state) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    const auto flow = posting_document(**engine);
    // Used when the engine has no posting document, so the view is still built, from a flow with
    // nothing in it.
    const pipeline::model::FlowDoc empty;
    const auto context = context_of(**release);
    const auto environment = release::environment_info((*release)->settings().environment);
    return on_golive_store([&](GoLiveStore& store) {
        return ApiReply{200, finance::posting_status_view(context, environment, flow ? *flow : empty, store)};
    });
}

ApiReply GoLiveApi::list(const GoLiveListQuery& query) {
    auto statuses = golive_statuses(query.status);
    if (!statuses) return std::move(statuses.error());
    std::optional<std::string> var;
    if (query.var) {
        // A blank name counts as no filter instead of matching a variable with an empty name.
        const auto trimmed = core::trim_unicode(*query.var);
        if (!trimmed.empty()) var = std::string(trimmed);
    }
    // Capped while still unsigned: a value above the signed 64-bit maximum would turn negative if
    // converted first. Only the upper end is bounded here, so 0 reaches the store as 0.
    const std::uint64_t wanted = query.limit.value_or(100);
    const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(wanted, finance::kMaxGoLiveList));
    return on_golive_store([&](GoLiveStore& store) -> ApiReply {
        // Must come before the query, so that overdue pending rows are listed, and matched by the
        // status filter, as expired.
        store.expire_due();
        auto requests = store.list(*statuses, var, limit);
        if (!requests) return golive_error_reply(requests.error());
        nlohmann::json items = nlohmann::json::array();
        for (const auto& r : *requests) items.push_back(finance::golive_request_to_json(r));
        // Taken before `items` is moved from. It counts the rows in this reply, not all the rows
        // that match.
        const auto total = items.size();
        return ApiReply{200, nlohmann::json{{"items", std::move(items)}, {"total", total}}};
    });
}

// Needs the executor as well as the release manager, because the store checks a new request
// against the posting document.
ApiReply GoLiveApi::request(const ApiState& state, const iam::Identity& caller, const GoLiveRequestBody& body) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    const auto flow = posting_document(**engine);
    const pipeline::model::FlowDoc empty;
    const auto context = context_of(**release);
    return on_golive_store([&](GoLiveStore& store) {
        return request_reply(store.create_request(caller, body.var, body.value, body.reason, flow ? *flow : empty,
                                                  context));
    });
}

// Serves both approval and rejection. The caller goes to the store with the decision, and a
// refusal by the store comes back as an error reply; no role or ownership is checked here.
ApiReply GoLiveApi::decide(const ApiState& state, const iam::Identity& caller, std::int64_t id,
                           std::optional<std::string> comment, bool approve) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    const auto context = context_of(**release);
    return on_golive_store(
        [&](GoLiveStore& store) { return request_reply(store.decide(caller, id, approve, comment, context)); });
}

// Takes no `ApiState`, so a request can be withdrawn while no release manager or executor is
// installed.
ApiReply GoLiveApi::cancel(const iam::Identity& caller, std::int64_t id) {
    return on_golive_store([&](GoLiveStore& store) { return request_reply(store.cancel(caller, id)); });
}

void audit_golive_filing(AuditCtx* audit, const GoLiveRequestBody& body, const ApiReply& reply) {
    audit_set(audit, "var", body.var);
    audit_set(audit, "value", body.value);
    if (reply.status == 200) audit_set(audit, "request", request_member(reply, "id"));
}

// A failed decision adds no detail. A rejection records the variable alone, while an approval also
// records the value it lets through and who asked for it.
void audit_golive_decision(AuditCtx* audit, const ApiReply& reply, bool approve) {
    if (reply.status != 200) return;
    audit_set(audit, "var", request_member(reply, "var"));
    if (approve) {
        audit_set(audit, "value", request_member(reply, "value"));
        audit_set(audit, "requested_by", request_member(reply, "requested_by"));
    }
}

void mount_golive_routes(RouteMount& mount) {
    mount.on("GET", "/api/posting",
             [](RouteCall& call) { return to_response(ApprovalsApi::posting_status(call.state)); });
    mount.on("GET", "/api/golive/requests", [](RouteCall& call) {
        auto query = list_query(call.query);
        if (!query) return std::move(query.error());
        return to_response(GoLiveApi::list(*query));
    });
    mount.on("POST", "/api/golive/requests", [](RouteCall& call) {
        const iam::Identity caller = caller_identity(call);
        auto body = read_json_body<GoLiveRequestBody>(call.request);
        if (!body) return std::move(body.error());
        auto reply = GoLiveApi::request(call.state, caller, *body);
        // Reached for refused filings too, so a 503 still leaves the variable and value in the
        // audit detail; a body that failed to parse has returned already.
        audit_golive_filing(audit_of(call), *body, reply);
        return to_response(reply);
    });
    // One handler body serves both paths. `approve` is captured by value because the handlers run
    // long after the loop variable is gone.
    for (const bool approve : {true, false}) {
        mount.on("POST", approve ? "/api/golive/requests/{id}/approve" : "/api/golive/requests/{id}/reject",
                 [approve](RouteCall& call) {
                     const iam::Identity caller = caller_identity(call);
                     auto id = path_i64(call);
                     if (!id) return std::move(id.error());
                     // Two layers: the outer one fails on an unreadable body, the inner one is
                     // empty when no comment was given.
                     auto comment = read_decision_comment(call.request);
                     if (!comment) return std::move(comment.error());
                     auto reply = GoLiveApi::decide(call.state, caller, *id, std::move(*comment), approve);
                     audit_golive_decision(audit_of(call), reply, approve);
                     return to_response(reply);
                 });
    }
    mount.on("POST", "/api/golive/requests/{id}/cancel", [](RouteCall& call) {
        const iam::Identity caller = caller_identity(call);
        auto id = path_i64(call);
        if (!id) return std::move(id.error());
        return to_response(GoLiveApi::cancel(caller, *id));
    });
}

}  // namespace kelm::api::routes
