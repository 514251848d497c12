// The approvals inbox: list the records approve nodes parked, open one with
// its record, approve or reject it, and put a failed or interrupted resume
// back in the queue. The HTTP routes, the MCP tools and apps call the same
// bodies with their caller, so who may decide is checked in the bodies.
// Every body does blocking store work: call it off the I/O threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "api/request_readers.hpp"
#include "core/record.hpp"
#include "flow/approvals/approval_store.hpp"
#include "iam/identity.hpp"

namespace kelm::api::routes {

class RouteMount;

struct ListApprovalsArgs {
    std::optional<std::string> status;
    std::optional<std::string> node;
    std::optional<std::string> q;
    std::optional<std::string> resume;
    std::optional<bool> mine;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};

struct DecideBody {
    std::optional<std::string> comment;
};

// The decision's `comment`; a request without Content-Type has no body and
// so no comment. A body that does not read is the reader's 4xx reply.
std::expected<std::optional<std::string>, Refusal> read_decision_comment(const http::Request& request);

// The approval with `can_decide` for `caller`.
nlohmann::json approval_view(const pipeline::approvals::ApprovalRow& row, const iam::Identity& caller);

// 404, 409, 422 or 500 with the store's text.
ApiReply approval_error_reply(const pipeline::approvals::ApprovalError& error);

class ApprovalsApi {
public:
    static ApiReply list(const iam::Identity& caller, const ListApprovalsArgs& args);
    static ApiReply get(const iam::Identity& caller, std::int64_t id);
    static ApiReply decide(const iam::Identity& caller, const ApiState& state, std::int64_t id,
                           pipeline::approvals::ApprovalDecision decision, std::optional<std::string> comment);
    static ApiReply resume(const ApiState& state, std::int64_t id);
    // Hands the approval back to the flow in a task of its own, when the
    // engine runs; otherwise the worker's sweep does it later.
    static void start_resume(const ApiState& state, std::int64_t id);
    // Every posting node's mode and sign-off; the same for every caller.
    static ApiReply posting_status(const ApiState& state);
};

void mount_approvals_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::DecideBody> {
    using R = api::routes::DecideBody;
    static constexpr std::string_view name = "DecideBody";
    static inline const auto fields = FieldList{field("comment", &R::comment)};
};

}  // namespace kelm::core
