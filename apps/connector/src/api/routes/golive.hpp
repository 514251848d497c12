// The go-live requests over HTTP: list them, file one, approve, reject or
// withdraw one. The MCP tools call the same bodies with their caller, so the
// sign-off rules apply to every way in; the route roles are only the door.
// Every body does blocking store work: call it off the I/O threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "api/request_context.hpp"
#include "core/record.hpp"
#include "iam/identity.hpp"

namespace kelm::api::routes {

class RouteMount;

struct GoLiveListQuery {
    std::optional<std::string> status;
    std::optional<std::string> var;
    std::optional<std::uint64_t> limit;
};

struct GoLiveRequestBody {
    std::string var;
    std::string value;
    std::optional<std::string> reason;
};

class GoLiveApi {
public:
    static ApiReply list(const GoLiveListQuery& query);
    static ApiReply request(const ApiState& state, const iam::Identity& caller, const GoLiveRequestBody& body);
    static ApiReply decide(const ApiState& state, const iam::Identity& caller, std::int64_t id,
                           std::optional<std::string> comment, bool approve);
    static ApiReply cancel(const iam::Identity& caller, std::int64_t id);
};

// The audit detail of a filing and of a decision, the same for every way in;
// `audit` may be null (an unaudited call). A filing's `var` and `value` are
// recorded whatever the outcome, the request's id only when it was filed.
void audit_golive_filing(AuditCtx* audit, const GoLiveRequestBody& body, const ApiReply& reply);
void audit_golive_decision(AuditCtx* audit, const ApiReply& reply, bool approve);

void mount_golive_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::GoLiveRequestBody> {
    using R = api::routes::GoLiveRequestBody;
    static constexpr std::string_view name = "GoLiveRequestBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("var", &R::var).required(),
                                                 field("value", &R::value).required(), field("reason", &R::reason)};
};

}  // namespace kelm::core
