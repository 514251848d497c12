// The version history: list the recorded versions, read one with its
// document and definitions, compare two, and roll back to one, which makes
// its document live again as a new version. Also mounts the environment and
// variables routes of the same group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "api/request_context.hpp"
#include "api/router.hpp"
#include "core/record.hpp"
#include "engine/deploy/flow_deploy.hpp"
#include "iam/role.hpp"

namespace kelm::api::routes {

class RouteMount;

// The optional body of a rollback.
struct RollbackBody {
    std::optional<std::uint64_t> if_version;
    std::optional<std::string> message;
};

// 404 {"error": "version N does not exist (never deployed, or pruned by
// versions.keep)"}, without `ok`.
ApiReply version_not_found(std::uint64_t number);

struct VersionsApi {
    // {current, retention, versions, more}: `limit` absent is 50, 0 is 1,
    // above 500 is 500; `before` absent lists from the newest.
    static ApiReply list(const ApiState& state, std::optional<std::uint64_t> before,
                         std::optional<std::uint64_t> limit);
    // The version entry with `flow`, `catalogue`, `lookups` and `apps`; the
    // apps document, whole definitions and drafts, only for an editor or
    // above.
    static ApiReply get(const ApiState& state, std::uint64_t number, iam::Role role);
    // The diff of `from` against `to` (absent: the live version), with the
    // two numbers as `from` and `to`.
    static ApiReply diff(const ApiState& state, std::uint64_t from, std::optional<std::uint64_t> to);
    // Re-applies the version's definitions, then deploys its document as a
    // rollback by `actor` through the flow API's deploy; the deploy's reply
    // with `rolled_back_from`. Runs on the engine's runtime.
    static boost::asio::awaitable<ApiReply> rollback(ApiState state, std::string actor, AuditCtx* audit,
                                                     std::uint64_t number, RollbackBody body);
};

void mount_versions_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::RollbackBody> {
    using C = api::routes::RollbackBody;
    static constexpr std::string_view name = "RollbackBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("if_version", &C::if_version), field("message", &C::message)};
};

extern template Result<api::routes::RollbackBody> read_value<api::routes::RollbackBody>(ValueSource&, NullPolicy);

}  // namespace kelm::core
