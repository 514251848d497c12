// The pipeline dead-letter API: list, inspect and audit the records the flow
// parked, correct them, replay them into the running flow or discard them,
// one at a time or in bulk. The HTTP routes and the MCP tools call the same
// operations, which answer with the member order of the records they show.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "core/record.hpp"
#include "flow/store/dead_letter.hpp"
#include "flow/store/dead_letter_query.hpp"

namespace kelm::pipeline::store {
class DeadLetterStore;
}
namespace kelm::pipeline::dead_letters {
class ReplayClaims;
}

namespace kelm::api::routes {

class RouteMount;

// A reply whose body is JSON text, so that records keep their declared
// member order.
struct DlqReply {
    int status = 200;
    std::string body;
};

DlqReply dlq_reply(const ApiReply& reply);

struct DeadLetterListQuery {
    std::optional<std::string> status;
    std::optional<std::string> source;
    std::optional<std::string> node;
    std::optional<std::string> q;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    std::optional<std::string> include;
};

struct DeadLetterAuditQuery {
    std::optional<std::int64_t> dead_letter_id;
    std::optional<std::uint64_t> limit;
};

struct EditBody {
    // JSON null counts as absent.
    std::optional<nlohmann::json> value;
    std::optional<nlohmann::json> origin;
};

struct ReplayBody {
    std::optional<std::string> to;
    std::optional<std::string> node;
    std::optional<std::uint64_t> wait_ms;
};

struct DiscardBody {
    std::optional<std::string> reason;
};

struct BulkBody {
    std::optional<std::vector<std::int64_t>> ids;
    std::optional<std::string> status;
    std::optional<std::string> source;
    std::optional<std::string> node;
    std::optional<std::string> q;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> to;
    std::optional<std::string> to_node;
    std::optional<std::uint64_t> wait_ms;
    std::optional<std::string> reason;
    std::optional<bool> confirm_all;
};

// Who acts: the caller's name cleaned of control characters, at most 64
// characters, trimmed ("unknown" when nothing is left), and the channel
// ("api" or "mcp").
pipeline::store::DeadLetterActor dlq_actor(std::string_view name, std::string_view via);

// The body of the single replay and discard: empty or blank is a body with
// nothing set; anything else must be one JSON object, else 400 "invalid
// body: {error}".
std::expected<ReplayBody, ApiReply> read_replay_body(std::string_view body);
std::expected<DiscardBody, ApiReply> read_discard_body(std::string_view body);

// The engine's dead-letter store, or 503 (no engine; no dead-letter
// database).
std::expected<pipeline::store::DeadLetterStore, ApiReply> require_dead_letter_store(const ApiState& state);

// The reply of a failed operation on letter `id` (none for a bulk
// selection): its status and message; a letter another replay holds is 409
// "dead letter {id} is being replayed".
ApiReply dead_letter_error_reply(const pipeline::store::DeadLetterError& error, std::optional<std::int64_t> id);

// The letter as it may leave the service: documents masked, error and last
// result with secrets masked.
pipeline::store::DeadLetter redact_dead_letter(pipeline::store::DeadLetter letter);

std::string dead_letter_audit_to_json(const std::vector<pipeline::store::DeadLetterAuditEntry>& entries);

// The selection of a bulk action, or 422 when it names no ids and no filter
// and does not confirm acting on every open letter.
std::expected<pipeline::store::DeadLetterQuery, ApiReply> select_bulk_dead_letters(const BulkBody& body);

// The process's replay claims: the running engine's table, shared with the
// MCP tools.
std::shared_ptr<pipeline::dead_letters::ReplayClaims> replay_claims_of(const ApiState& state);

// Each runs its store work on the pool for blocking work; run them on the
// engine's runtime.
struct DeadLettersApi {
    static boost::asio::awaitable<DlqReply> list(ApiState state, DeadLetterListQuery query);
    static boost::asio::awaitable<DlqReply> get(ApiState state, std::int64_t id);
    static boost::asio::awaitable<DlqReply> audit(ApiState state, DeadLetterAuditQuery query);
    static boost::asio::awaitable<DlqReply> edit(ApiState state, std::int64_t id, EditBody body,
                                                 pipeline::store::DeadLetterActor actor);
    static boost::asio::awaitable<DlqReply> replay(ApiState state, std::int64_t id, ReplayBody body,
                                                   pipeline::store::DeadLetterActor actor);
    static boost::asio::awaitable<DlqReply> discard(ApiState state, std::int64_t id, DiscardBody body,
                                                    pipeline::store::DeadLetterActor actor);
    static boost::asio::awaitable<DlqReply> replay_bulk(ApiState state, BulkBody body,
                                                        pipeline::store::DeadLetterActor actor);
    static boost::asio::awaitable<DlqReply> discard_bulk(ApiState state, BulkBody body,
                                                         pipeline::store::DeadLetterActor actor);
};

void mount_pipeline_dead_letter_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::EditBody> {
    using C = api::routes::EditBody;
    static constexpr std::string_view name = "EditBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("value", &C::value), field("origin", &C::origin)};
};

template <>
struct RecordInfo<api::routes::ReplayBody> {
    using C = api::routes::ReplayBody;
    static constexpr std::string_view name = "ReplayBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields =
        FieldList{field("to", &C::to), field("node", &C::node), field("wait_ms", &C::wait_ms)};
};

template <>
struct RecordInfo<api::routes::DiscardBody> {
    using C = api::routes::DiscardBody;
    static constexpr std::string_view name = "DiscardBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("reason", &C::reason)};
};

template <>
struct RecordInfo<api::routes::BulkBody> {
    using C = api::routes::BulkBody;
    static constexpr std::string_view name = "BulkBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("ids", &C::ids),
                                                 field("status", &C::status),
                                                 field("source", &C::source),
                                                 field("node", &C::node),
                                                 field("q", &C::q),
                                                 field("since", &C::since),
                                                 field("until", &C::until),
                                                 field("limit", &C::limit),
                                                 field("to", &C::to),
                                                 field("to_node", &C::to_node),
                                                 field("wait_ms", &C::wait_ms),
                                                 field("reason", &C::reason),
                                                 field("confirm_all", &C::confirm_all)};
};

extern template Result<api::routes::EditBody> read_value<api::routes::EditBody>(ValueSource&, NullPolicy);
extern template Result<api::routes::ReplayBody> read_value<api::routes::ReplayBody>(ValueSource&, NullPolicy);
extern template Result<api::routes::DiscardBody> read_value<api::routes::DiscardBody>(ValueSource&, NullPolicy);
extern template Result<api::routes::BulkBody> read_value<api::routes::BulkBody>(ValueSource&, NullPolicy);

}  // namespace kelm::core
