// Promotion between instances: the settings this instance shows (without
// any token or trusted key), sending a recorded version to a target, and on
// the target the inbox: receiving a signed bundle, listing and reviewing
// it, approving (which deploys it) and rejecting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "api/request_context.hpp"
#include "core/record.hpp"
#include "engine/executor/release_manager.hpp"
#include "iam/identity.hpp"
#include "release/promotion/bundle.hpp"
#include "release/promotion/promotion_store.hpp"

namespace kelm::api::routes {

class RouteMount;

struct SendBody {
    std::string target;
    std::optional<std::uint64_t> version;
    std::optional<std::string> message;
    bool include_lookup_data = false;
};

struct ApproveBody {
    std::optional<std::string> message;
};

struct RejectBody {
    std::optional<std::string> reason;
};

struct PromotionsApi {
    // The settings object, members in key order; the key file is read on
    // every call, so a key made by `promotion keygen` shows without a restart.
    static nlohmann::json settings(const pipeline::ReleaseSettings& settings);
    // 503 until release management runs, else 200 with `settings`.
    static ApiReply get_promotion_settings(const ApiState& state);

    // Builds, signs and posts a version to a configured target; nothing is
    // kept here. Blocking: waits for the target.
    static ApiReply send(const ApiState& state, AuditCtx* audit, SendBody body);
    // Checks a signed bundle and files it pending; 201 {id, status,
    // missing_vars}.
    static ApiReply receive(const ApiState& state, const iam::Identity& caller, AuditCtx* audit,
                            const release::promotion::SignedBundle& body);
    // {approver_role, promotions}, newest first.
    static ApiReply list(const ApiState& state, const std::optional<std::string>& status,
                         std::optional<std::uint64_t> limit);
    // The summary with `diff` from the live flow, `missing_vars`,
    // `can_decide` and `flow`.
    static ApiReply detail(const ApiState& state, const iam::Identity& caller, std::int64_t id);
    // Deploys a pending promotion as a `promotion` version; decisions run
    // one at a time in the process. Both run on the engine's runtime: a
    // decision waiting for another holds no thread, and the store work goes
    // to the pool for blocking work, which the deploy needs as well.
    static boost::asio::awaitable<ApiReply> approve(ApiState state, iam::Identity caller, AuditCtx* audit,
                                                    std::int64_t id, ApproveBody body);
    static boost::asio::awaitable<ApiReply> reject(ApiState state, iam::Identity caller, AuditCtx* audit,
                                                   std::int64_t id, RejectBody body);
};

// The JSON form of one inbox row, shared by the list and the detail.
nlohmann::json promotion_summary(const release::promotion::PromotionRow& row);

// "" when `url` ends with no slash: every trailing "/" removed.
std::string trim_trailing_slashes(std::string url);

void mount_promotions_routes(RouteMount& mount);

namespace promotion_seams {
// The next approval's inbox write-back after its deploy fails once.
void fail_next_promotion_write_back();
// Bounds a send in place of its 20 s; none restores that.
void set_promotion_send_timeout(std::optional<std::chrono::milliseconds> timeout);
std::optional<std::chrono::milliseconds> promotion_send_timeout();
}  // namespace promotion_seams

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::SendBody> {
    using C = api::routes::SendBody;
    static constexpr std::string_view name = "SendBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields =
        FieldList{field("target", &C::target).required(), field("version", &C::version),
                   field("message", &C::message), field("include_lookup_data", &C::include_lookup_data)};
};

template <>
struct RecordInfo<api::routes::ApproveBody> {
    using C = api::routes::ApproveBody;
    static constexpr std::string_view name = "ApproveBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("message", &C::message)};
};

template <>
struct RecordInfo<api::routes::RejectBody> {
    using C = api::routes::RejectBody;
    static constexpr std::string_view name = "RejectBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("reason", &C::reason)};
};

extern template Result<api::routes::SendBody> read_value<api::routes::SendBody>(ValueSource&, NullPolicy);
extern template Result<api::routes::ApproveBody> read_value<api::routes::ApproveBody>(ValueSource&, NullPolicy);
extern template Result<api::routes::RejectBody> read_value<api::routes::RejectBody>(ValueSource&, NullPolicy);

}  // namespace kelm::core
