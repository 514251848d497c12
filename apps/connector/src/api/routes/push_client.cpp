/*
 * Serves the push client's status and lets callers list, replay or purge the records it gave up
 * on. Each route handler first takes its own shared pointer to the client from the API state,
 * answers 503 when there is none, and then calls the matching `DeadLetterApi` function. Those
 * functions work on the client's queue and know nothing of routing, so they can be called
 * directly. Replay and purge share one body format, in which a missing id list selects everything
 * and an empty one selects nothing. Listing masks payloads according to the caller's role.
 */
#include "api/routes/push_client.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "iam/identity.hpp"
#include "privacy/masking.hpp"
#include "sinks/push_client/push_client.hpp"
#include "sinks/push_client/push_status.hpp"

namespace kelm::core {
// The header declares this instantiation `extern`, so the code for it is generated only here.
// Without this line, users of the reader would fail to link.
template Result<api::routes::IdsBody> read_value<api::routes::IdsBody>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {
namespace {

constexpr std::uint64_t kDefaultPageLimit = 100;
constexpr std::uint64_t kMaxPageLimit = 1000;

// These four characters are the white space that JSON allows. An empty text counts as well, since
// the search finds nothing in it.
bool only_white_space(std::string_view text) {
    return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// What a viewer may see of a stored payload: the JSON masked as every
// shown value is, or the text with known secrets and patterns masked. The
// service stored it, so it reads back at any depth it was taken at.
std::string masked_payload(const std::string& payload) {
    auto value = core::parse_stored_json_text(payload);
    // A payload that is not JSON has no fields to go by, so it is masked as plain text.
    if (!value) return privacy::redact_text(payload);
    privacy::redact_value(*value);
    return core::to_json_text(*value);
}

void write_dead_row(core::JsonWriter& w, const sinks::push_queue::PushDeadRow& row, bool mask) {
    w.begin_object();
    w.key("id");
    w.i64(row.id);
    w.key("kind");
    w.i64(row.kind);
    w.key("payload");
    // The payload is written as a JSON string, not as a nested value. An unmasked one therefore
    // reaches the caller exactly as stored, even if it is not valid JSON.
    w.string(mask ? masked_payload(row.payload) : row.payload);
    w.key("enqueued_ms");
    w.i64(row.enqueued_ms);
    w.key("failed_ms");
    w.i64(row.failed_ms);
    w.key("status");
    // The key is written even without a status, so each row has the same seven keys.
    if (row.status)
        w.u64(*row.status);
    else
        w.null();
    w.key("reason");
    w.string(row.reason);
    w.end_object();
}

// Copies the pointer under the shared lock and releases the lock on return. The request then keeps
// the client alive by itself, and slow queue work does not hold up others who need the state.
std::shared_ptr<sinks::push_client::PushClient> push_client_of(const RouteCall& call) {
    if (!call.state) return nullptr;
    std::shared_lock lock(call.state->lock);
    return call.state->push;
}

http::Response no_client() {
    return to_response(iam_error(503, "the push client is not running yet"));
}

}  // namespace

Result<IdsBody> IdsBody::deserialize(std::string_view body) {
    // Empty text is not a JSON value and the parser would refuse it, so it is answered here with
    // `ids` unset.
    if (only_white_space(body)) return IdsBody{};
    return core::read_json_text<IdsBody>(body);
}

ApiReply push_dead_error_reply(std::string message) {
    return iam_error(500, std::move(message));
}

http::Response DeadLetterApi::status(const sinks::push_client::PushClient& client) {
    return json_text_response(200, core::write_json_text(sinks::push_client::push_status(client)));
}

http::Response DeadLetterApi::list(sinks::push_client::PushClient& client, std::optional<std::uint64_t> limit,
                                   std::optional<std::uint64_t> offset, iam::Role caller) {
    const std::uint64_t page = std::clamp<std::uint64_t>(limit.value_or(kDefaultPageLimit), 1, kMaxPageLimit);
    // An offset above the signed maximum would turn negative in the cast. It is cut to that
    // maximum first, so 2^63 becomes 2^63 - 1 and simply skips past the rows.
    const auto skip = static_cast<std::int64_t>(std::min<std::uint64_t>(
        offset.value_or(0), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    auto rows = client.queue().list_dead(static_cast<std::int64_t>(page), skip);
    if (!rows) return to_response(push_dead_error_reply(rows.error().message));
    // The payloads are what the records carried: a viewer sees them masked.
    const bool mask = caller == iam::Role::Viewer;
    std::string out;
    core::JsonWriter w(out);
    w.begin_object();
    w.key("total");
    // The total comes from the queue's counter and covers all dead letters, while `count` is the
    // size of this page.
    w.u64(sinks::push_queue::PushQueueCounters::clamped(client.queue().counters().dead));
    w.key("count");
    w.u64(rows->size());
    w.key("items");
    w.begin_array();
    for (const auto& row : *rows) write_dead_row(w, row, mask);
    w.end_array();
    w.end_object();
    return json_text_response(200, std::move(out));
}

ApiReply DeadLetterApi::replay(sinks::push_client::PushClient& client, std::string_view body) {
    auto ids = IdsBody::deserialize(body);
    if (!ids) return iam_error(400, "invalid body: " + ids.error().message);
    // The optional is passed on as it is, so the queue can tell no list from an empty one. The
    // result is the number of rows moved, which may be lower than the number of ids given.
    auto replayed = client.queue().replay_dead(ids->ids);
    if (!replayed) return push_dead_error_reply(replayed.error().message);
    // Sent at once, even while the worker was backing off.
    if (*replayed > 0) client.dead_letters_replayed();
    return ApiReply{200, nlohmann::json{{"replayed", *replayed}}};
}

ApiReply DeadLetterApi::purge(sinks::push_client::PushClient& client, std::string_view body) {
    auto ids = IdsBody::deserialize(body);
    if (!ids) return iam_error(400, "invalid body: " + ids.error().message);
    // Purged rows are never sent, so the worker needs no signal here.
    auto purged = client.queue().purge_dead(ids->ids);
    if (!purged) return push_dead_error_reply(purged.error().message);
    return ApiReply{200, nlohmann::json{{"purged", *purged}}};
}

void mount_push_client_routes(RouteMount& mount) {
    mount.on("GET", "/api/push/status", [](RouteCall& call) {
        auto client = push_client_of(call);
        if (!client) return no_client();
        return DeadLetterApi::status(*client);
    });
    mount.on("GET", "/api/push/dead", [](RouteCall& call) {
        // The query is checked before the client is looked up, so a malformed `limit` or `offset`
        // is reported even while the client is not running. For replay and purge the order is
        // reversed: the 503 comes before the body is read.
        auto query = read_query(call.query, {"limit", "offset"});
        if (!query) return std::move(query.error());
        auto limit = query_u64(*query, "limit");
        if (!limit) return std::move(limit.error());
        auto offset = query_u64(*query, "offset");
        if (!offset) return std::move(offset.error());
        auto client = push_client_of(call);
        if (!client) return no_client();
        const auto* identity = call.request.extensions.get<iam::Identity>();
        // Without a known caller the payloads stay masked.
        const iam::Role role = identity ? identity->role : iam::Role(iam::Role::Viewer);
        return DeadLetterApi::list(*client, *limit, *offset, role);
    });
    mount.on("DELETE", "/api/push/dead", [](RouteCall& call) {
        auto client = push_client_of(call);
        if (!client) return no_client();
        return to_response(DeadLetterApi::purge(*client, call.request.body));
    });
    mount.on("POST", "/api/push/dead/replay", [](RouteCall& call) {
        auto client = push_client_of(call);
        if (!client) return no_client();
        return to_response(DeadLetterApi::replay(*client, call.request.body));
    });
}

}  // namespace kelm::api::routes
