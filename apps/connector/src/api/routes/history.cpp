/*
 * Answers queries for stored telemetry: recent records, one device's records or time range, and
 * the known device ids. The mounted handlers turn the query string into a `HistoryQuery` and hold
 * the shared state lock while the store is read. `history` checks the whole query before it
 * touches the store, then picks one of three reads. Refusals and store errors go out through
 * `iam_error` with status 200, so a client has to look at the body to tell them from data.
 */
#include "api/routes/history.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/char_cut.hpp"
#include "telemetry/backfill.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::api::routes {
namespace {

constexpr std::uint64_t kDefaultLimit = 100;
constexpr std::uint64_t kMaxLimit = 10000;
constexpr std::size_t kMaxDeviceId = 256;

ApiReply records_reply(Result<std::vector<nlohmann::json>> records) {
    if (!records) return iam_error(200, records.error().message);
    // Taken before the records are moved into the body, after which the vector's size could not be
    // relied on.
    const std::size_t count = records->size();
    return ApiReply{200, nlohmann::json{{"count", count}, {"data", std::move(*records)}}};
}

}  // namespace

ApiReply HistoryApi::history(const telemetry::TelemetryStore* store, const HistoryQuery& query) {
    if (store == nullptr) return iam_error(200, "Storage not configured");
    // No limit means 100, and a larger one is lowered without an error: 50000 becomes 10000. There
    // is no lower bound, so 0 is passed on as 0.
    const std::uint64_t limit = query.limit ? std::min(*query.limit, kMaxLimit) : kDefaultLimit;
    if (query.device_id) {
        // Counted in characters, as the message says, not in UTF-8 bytes.
        if (core::truncate_chars(*query.device_id, kMaxDeviceId).size() < query.device_id->size())
            return iam_error(200, "device_id too long (max 256 characters)");
        if (query.device_id->empty()) return iam_error(200, "device_id cannot be empty");
    }
    std::optional<std::pair<std::int64_t, std::int64_t>> window;
    // Exactly one end given is refused. Past this check, a present `from` means `to` is present
    // too, so both can be dereferenced below.
    if (query.from.has_value() != query.to.has_value())
        return iam_error(200, "Both 'from' and 'to' are required for time range queries");
    if (query.from) {
        auto from = telemetry::parse_timestamp_ms(*query.from);
        if (!from) return iam_error(200, "Invalid 'from' timestamp. Use RFC 3339 format.");
        auto to = telemetry::parse_timestamp_ms(*query.to);
        if (!to) return iam_error(200, "Invalid 'to' timestamp. Use RFC 3339 format.");
        window = std::pair{*from, *to};
    }
    // A window without a device is checked but not applied.
    if (!query.device_id) return records_reply(store->latest_records(limit));
    if (!window) return records_reply(store->device_latest(*query.device_id, limit));
    return records_reply(store->device_range(*query.device_id, window->first, window->second, limit));
}

ApiReply HistoryApi::devices(const telemetry::TelemetryStore* store) {
    if (store == nullptr) return iam_error(200, "Storage not configured");
    auto ids = store->device_ids();
    if (!ids) return iam_error(200, ids.error().message);
    return ApiReply{200, nlohmann::json{{"devices", *ids}}};
}

void mount_history_routes(RouteMount& mount) {
    mount.on("GET", "/api/history", [](RouteCall& call) {
        // Unreadable query values, here or in `query_u64`, end the call with the reader's own
        // error response, before any lock is taken.
        auto values = read_query(call.query, {"device_id", "from", "to", "limit"});
        if (!values) return std::move(values.error());
        auto limit = query_u64(*values, "limit");
        if (!limit) return std::move(limit.error());
        HistoryQuery query;
        query.limit = *limit;
        // A key that was not given stays empty and puts no condition on the read; a `device_id`
        // given as empty text stays a value and is refused by `history`.
        const auto take = [&](const char* key) -> std::optional<std::string> {
            auto it = values->find(key);
            return it == values->end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        query.device_id = take("device_id");
        query.from = take("from");
        query.to = take("to");
        // Without state there is no lock to take, and the null store yields the "Storage not
        // configured" reply.
        if (!call.state) return to_response(HistoryApi::history(nullptr, query));
        // Held until the read has finished, so a reload waits for it.
        std::shared_lock lock(call.state->lock);
        return to_response(HistoryApi::history(call.state->telemetry.get(), query));
    });
    mount.on("GET", "/api/history/devices", [](RouteCall& call) {
        if (!call.state) return to_response(HistoryApi::devices(nullptr));
        std::shared_lock lock(call.state->lock);
        return to_response(HistoryApi::devices(call.state->telemetry.get()));
    });
}

}  // namespace kelm::api::routes
