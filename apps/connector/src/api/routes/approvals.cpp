/*
 * Serves the routes that list, read, decide and resume approvals. Handlers read the path, query or
 * body first and answer a malformed one before the store is touched; the ApprovalsApi methods then
 * work through on_store, which turns exceptions into replies. One rule for who may decide serves
 * both the can_decide flag shown to callers and the check made in decide. A successful decision or
 * requeue is followed by start_resume, which launches the resume on the executor's runtime and
 * does not wait for it.
 */
#include "api/routes/approvals.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/request_readers.hpp"
#include "api/routes/golive.hpp"
#include "api/routes/cases.hpp"
#include "api/routes/route_mount.hpp"
#include "config/app_config.hpp"
#include "core/text.hpp"
#include "engine/deploy/flow_services.hpp"
#include "engine/executor/executor.hpp"
#include "finance/worker/resume_approval.hpp"
#include "iam/may_decide.hpp"
#include "privacy/masking.hpp"

namespace kelm::api::routes {
namespace {

using pipeline::approvals::ApprovalDecision;
using pipeline::approvals::ApprovalError;
using pipeline::approvals::ApprovalFilter;
using pipeline::approvals::ApprovalRow;
using pipeline::approvals::ApprovalStore;

// A stored role that names none asks for an admin.
iam::Role required_role(const ApprovalRow& row) {
    return iam::Role::parse(row.role).value_or(iam::Role::Admin);
}

bool caller_may_decide(const ApprovalRow& row, const iam::Identity& caller) {
    return iam::may_decide(caller, required_role(row), row.users);
}

// The statuses to list: none for every status, or the refusal.
std::expected<std::vector<std::string>, ApiReply> list_statuses(const std::optional<std::string>& raw) {
    // A missing or blank parameter means pending only. The word "all" counts only when it stands
    // alone: "all,pending" reaches the loop and is refused with 400.
    const std::string_view text = raw ? core::trim_unicode(*raw) : std::string_view();
    if (text.empty()) return std::vector<std::string>{"pending"};
    if (text == "all") return std::vector<std::string>{};
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound is <= because a trailing comma leaves start equal to the size. For "pending," the
    // comma is at 7, start becomes 8, the last piece is empty and skipped, and the missing next
    // comma ends the loop.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto piece =
            core::trim_unicode(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (!piece.empty()) {
            if (piece != "pending" && piece != "approved" && piece != "rejected" && piece != "timed_out")
                return std::unexpected(api_error(
                    400,
                    fmt::format("status '{}' is not one of pending, approved, rejected, timed_out, or all", piece)));
            out.emplace_back(piece);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Expected failures come back from the store as values, which the callbacks map with
// approval_error_reply; only thrown ones are caught here.
template <class F>
ApiReply on_store(F work) {
    try {
        return work(*ApprovalStore::shared());
    } catch (const std::exception& e) {
        return api_error(500, e.what());
    }
}

http::Response reply_response(const ApiReply& reply) {
    return to_response(reply);
}

// Checks only the form of the query. Trimming and the status names are left to ApprovalsApi::list,
// so an unknown status is refused there, not here.
std::expected<ListApprovalsArgs, Refusal> list_args(std::string_view raw) {
    auto values = read_query(raw, {"status", "node", "q", "resume", "mine", "limit", "offset"});
    if (!values) return std::unexpected(std::move(values.error()));
    ListApprovalsArgs args;
    // Keeps an absent key (none) apart from one given with an empty value (an empty string).
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto it = values->find(key);
        return it == values->end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    args.status = text("status");
    args.node = text("node");
    args.q = text("q");
    args.resume = text("resume");
    if (const auto mine = text("mine")) {
        // The match is exact: "True", "1" and an empty value are refused, not read as false.
        if (*mine != "true" && *mine != "false")
            return std::unexpected(text_response(
                400,
                fmt::format("Failed to deserialize query string: mine: provided string was not `true` or `false`")));
        args.mine = *mine == "true";
    }
    auto limit = query_u64(*values, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    args.limit = *limit;
    auto offset = query_u64(*values, "offset");
    if (!offset) return std::unexpected(std::move(offset.error()));
    args.offset = *offset;
    return args;
}

// Saturates instead of wrapping. 9223372036854775808 is one above INT64_MAX and becomes INT64_MAX;
// a bare cast would turn it into a negative limit or offset.
std::int64_t clamp_i64(std::optional<std::uint64_t> v, std::int64_t fallback) {
    if (!v) return fallback;
    return *v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*v);
}

}  // namespace

std::expected<std::optional<std::string>, Refusal> read_decision_comment(const http::Request& request) {
    // Without a content type the body is not looked at, so a bare POST decides without a comment.
    // With one, the body has to parse as DecideBody or the request is refused.
    if (!request.header("content-type")) return std::optional<std::string>();
    auto body = read_json_body<DecideBody>(request);
    if (!body) return std::unexpected(std::move(body.error()));
    return std::move(body->comment);
}

nlohmann::json approval_view(const ApprovalRow& row, const iam::Identity& caller) {
    auto view = pipeline::approvals::approval_to_json(row);
    // A settled approval shows false whatever the caller's role, so can_decide tells whether a
    // decision is open to this caller now.
    view["can_decide"] = row.status == "pending" && caller_may_decide(row, caller);
    return view;
}

// The switch has no default, which lets a compiler warn when a new kind is added; a database error
// leaves it for the 500 below.
ApiReply approval_error_reply(const ApprovalError& error) {
    switch (error.kind) {
        case ApprovalError::Kind::NotFound: return api_error(404, "no such approval");
        case ApprovalError::Kind::Conflict: return api_error(409, error.message);
        case ApprovalError::Kind::Invalid: return api_error(422, error.message);
        case ApprovalError::Kind::Database: break;
    }
    return api_error(500, "approval store: " + error.message);
}

ApiReply ApprovalsApi::list(const iam::Identity& caller, const ListApprovalsArgs& args) {
    auto statuses = list_statuses(args.status);
    if (!statuses) return std::move(statuses.error());
    const ApprovalFilter filter{.statuses = std::move(*statuses),
                                .node_id = trimmed_or_none(args.node),
                                .resume = trimmed_or_none(args.resume),
                                .text = trimmed_or_none(args.q)};
    const bool mine = args.mine.value_or(false);
    // Without parameters the page is the first 100 rows.
    const std::int64_t limit = clamp_i64(args.limit, 100);
    const std::int64_t offset = clamp_i64(args.offset, 0);
    return on_store([&](ApprovalStore& store) -> ApiReply {
        auto page = store.list(filter, limit, offset, mine);
        if (!page) return approval_error_reply(page.error());
        nlohmann::json items = nlohmann::json::array();
        std::int64_t total = page->total;
        if (!mine) {
            for (const auto& row : page->rows) items.push_back(approval_view(row, caller));
        } else {
            // Whether a caller may decide is judged row by row in this code, so with mine the rows
            // are filtered first and the total and the page are then taken from what is kept. The
            // counts still come from the store's page and are not narrowed to the caller.
            std::vector<nlohmann::json> kept;
            for (const auto& row : page->rows) {
                auto view = approval_view(row, caller);
                if (view["can_decide"].get<bool>()) kept.push_back(std::move(view));
            }
            total = static_cast<std::int64_t>(kept.size());
            // With five rows kept, offset 2 and limit 2, i starts at 2, rows 2 and 3 are returned
            // and total is 5. An offset of 9 is cut to 5, so the loop adds nothing and the index
            // stays in range.
            for (std::size_t i = static_cast<std::size_t>(std::min<std::int64_t>(offset, total));
                 i < kept.size() && static_cast<std::int64_t>(items.size()) < limit; ++i)
                items.push_back(std::move(kept[i]));
        }
        return ApiReply{
            200, nlohmann::json{{"counts", std::move(page->counts)}, {"items", std::move(items)}, {"total", total}}};
    });
}

ApiReply ApprovalsApi::get(const iam::Identity& caller, std::int64_t id) {
    return on_store([&](ApprovalStore& store) -> ApiReply {
        auto row = store.get(id, true);
        if (!row) return approval_error_reply(row.error());
        auto view = approval_view(*row, caller);
        // The test for the key comes first because operator[] on a mutable JSON object would add a
        // null "value" to a view that has none.
        if (view.contains("value")) privacy::redact_value(view["value"]);
        return ApiReply{200, std::move(view)};
    });
}

ApiReply ApprovalsApi::decide(const iam::Identity& caller, const ApiState& state, std::int64_t id,
                              ApprovalDecision decision, std::optional<std::string> comment) {
    auto reply = on_store([&](ApprovalStore& store) -> ApiReply {
        // The row is read before anything is written because the right to decide depends on its
        // role and users. Its status is not looked at here; a refusal by store.decide is mapped to
        // the reply below.
        auto row = store.get(id, false);
        if (!row) return approval_error_reply(row.error());
        if (!caller_may_decide(*row, caller)) {
            // Reports the role as it is enforced, so a row whose stored role does not parse names
            // the admin role. For users u1 and u2 the message ends in ", or u1, u2"; with no users
            // that part is empty.
            const std::string required(required_role(*row).as_str());
            const std::string users =
                row->users.empty() ? std::string() : fmt::format(", or {}", fmt::join(row->users, ", "));
            return ApiReply{403, nlohmann::json{{"code", "not_an_approver"},
                                                {"error", fmt::format("approval #{} is decided by role {} or above{}",
                                                                      id, required, users)},
                                                {"ok", false},
                                                {"required_role", required},
                                                {"role", caller.role.as_str()},
                                                {"users", row->users}}};
        }
        // The comment is passed as a view into this method's own parameter, which outlives the
        // call.
        auto decided = store.decide(id, decision, caller.name, caller.role.as_str(),
                                    comment ? std::optional<std::string_view>(*comment) : std::nullopt);
        if (!decided) return approval_error_reply(decided.error());
        return ApiReply{200,
                        nlohmann::json{{"approval", pipeline::approvals::approval_to_json(*decided)}, {"ok", true}}};
    });
    // Rejections start a resume as approvals do. start_resume returns nothing, so the reply stays
    // 200 even when no resume could be launched.
    if (reply.status == 200) start_resume(state, id);
    return reply;
}

ApiReply ApprovalsApi::resume(const ApiState& state, std::int64_t id) {
    auto reply = on_store([&](ApprovalStore& store) -> ApiReply {
        // The requeue has to succeed before a resume is started; on an error the mapped reply goes
        // back and nothing is launched.
        auto row = store.requeue(id);
        if (!row) return approval_error_reply(row.error());
        return ApiReply{200, nlohmann::json{{"approval", pipeline::approvals::approval_to_json(*row)}, {"ok", true}}};
    });
    if (reply.status == 200) start_resume(state, id);
    return reply;
}

void ApprovalsApi::start_resume(const ApiState& state, std::int64_t id) {
    auto executor = require_executor(state);
    if (!executor) return;  // the worker's sweep hands it over later
    // The pointers are copied under the shared lock and used after it is released. The copies keep
    // both objects alive if the state is given new ones meanwhile, and the lock is not held while
    // the services are fetched or the coroutine is launched.
    std::shared_ptr<const EngineSlots> slots;
    std::shared_ptr<const config::AppConfig> config;
    {
        std::shared_lock lock(state->lock);
        slots = state->engine;
        config = state->config;
    }
    const auto services = slots ? slots->flow_services() : nullptr;
    // The resume is handed the blocking executor, so without one it is not launched.
    if (!services || !services->blocking) return;
    // With no configuration loaded, the limit comes from a default-constructed ApprovalsConfig,
    // which keeps the default in one place.
    const std::uint32_t max_attempts =
        config ? config->finance.approvals.max_resume_attempts : finance::ApprovalsConfig{}.max_resume_attempts;
    // Detached means the request does not wait for the resume, and an exception that leaves the
    // coroutine is discarded, so its outcome never reaches the caller.
    boost::asio::co_spawn(
        (*executor)->runtime(),
        finance::resume_approval(ApprovalStore::shared(), *executor, id, max_attempts, services->blocking),
        boost::asio::detached);
}

void mount_approvals_routes(RouteMount& mount) {
    mount.on("GET", "/api/approvals", [](RouteCall& call) {
        auto args = list_args(call.query);
        if (!args) return std::move(args.error());
        return reply_response(ApprovalsApi::list(caller_identity(call), *args));
    });
    mount.on("GET", "/api/approvals/{id}", [](RouteCall& call) {
        auto id = path_i64(call);
        if (!id) return std::move(id.error());
        return reply_response(ApprovalsApi::get(caller_identity(call), *id));
    });
    // Both routes share one handler body. It captures decision and word by value because the
    // tuples are gone when a request arrives; word points to a string literal, which stays valid.
    for (const auto& [path, decision, word] :
         {std::tuple{"/api/approvals/{id}/approve", ApprovalDecision::Approved, "approved"},
          std::tuple{"/api/approvals/{id}/reject", ApprovalDecision::Rejected, "rejected"}}) {
        mount.on("POST", path, [decision, word](RouteCall& call) {
            // On the audit entry whatever the outcome.
            audit_set(audit_of(call), "decision", word);
            // The id is checked before the body, so a request with both wrong is answered for the
            // id.
            auto id = path_i64(call);
            if (!id) return std::move(id.error());
            auto comment = read_decision_comment(call.request);
            if (!comment) return std::move(comment.error());
            return reply_response(
                ApprovalsApi::decide(caller_identity(call), call.state, *id, decision, std::move(*comment)));
        });
    }
    mount.on("POST", "/api/approvals/{id}/resume", [](RouteCall& call) {
        auto id = path_i64(call);
        if (!id) return std::move(id.error());
        return reply_response(ApprovalsApi::resume(call.state, *id));
    });
    mount_golive_routes(mount);
}

}  // namespace kelm::api::routes
