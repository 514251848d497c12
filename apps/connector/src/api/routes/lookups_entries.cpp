// The entry routes of a lookup table: a page with its search, an upsert, a
// delete by keys and one key resolved.
#include <utility>

#include <fmt/format.h>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/lookups.hpp"
#include "api/routes/route_mount.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;

// The wording of the page and the delete. The upsert and resolve say "does not exist" instead, and
// the tests compare both texts in full.
ApiReply entries_unknown_table(std::string_view name) {
    return api_error(404, fmt::format("unknown lookup table '{}'", name));
}

ApiReply entries_database_error(const Error& error) {
    return api_error(500, "lookup database: " + error.message);
}

// Starts from an explicit object, so a row with no values is written as `{}` and not as null.
json values_object(const std::map<std::string, json>& values) {
    json out = json::object();
    for (const auto& [column, value] : values) out[column] = value;
    return out;
}

// The table's existence first, as the page and the delete ask it; none when
// it exists.
std::optional<ApiReply> table_check(std::string_view name) {
    // Three layers, outermost first: a thrown failure, an error the store returned, then an empty
    // optional for a table that is not there.
    auto info = LookupsApi::run_store_task([name](lookups::LookupStore& store) { return store.table_info(name); });
    if (!info) return std::move(info.error());
    if (!*info) return entries_database_error(info->error());
    if (!**info) return entries_unknown_table(name);
    return std::nullopt;
}

}  // namespace

ApiReply LookupsApi::get_entries(std::string_view name, const LookupEntriesQuery& query) {
    // Must come before the page: an error from query_entries is answered 500 whatever its cause,
    // so a missing table has to be told apart here.
    if (auto refused = table_check(name)) return std::move(*refused);
    auto page = run_store_task([&](lookups::LookupStore& store) {
        // No `q` leaves the search unset, which differs from an empty one. The view points into
        // `query`, which outlives the call.
        std::optional<std::string_view> search;
        if (query.q) search = *query.q;
        return store.query_entries(name, search, query.limit, query.offset);
    });
    if (!page) return std::move(page.error());
    if (!*page) return entries_database_error(page->error());
    json entries = json::array();
    for (const auto& row : (*page)->entries)
        entries.push_back(
            json{{"key", row.key}, {"updated_at", row.updated_at}, {"values", values_object(row.values)}});
    // `total` is the store's count, not the size of this page: an offset of 5000 into 5000 rows
    // gives no entries and a total of 5000.
    return ApiReply{200, json{{"entries", std::move(entries)}, {"total", (*page)->total}}};
}

ApiReply LookupsApi::upsert_entries(std::string_view name, const LookupUpsertBody& body) {
    // Checked before the store is touched: 5000 entries pass, 5001 do not. The message spells the
    // number out, so it must change together with the constant.
    if (body.entries.size() > kMaxLookupUpsert)
        return api_error(422, "at most 5000 entries per call (use the CSV import for more)");
    // No table_check here; the store reports a missing table as a fault of its own, which the
    // switch below turns into 404.
    auto written =
        run_store_task([&](lookups::LookupStore& store) { return store.upsert_entries(name, body.entries); });
    if (!written) return std::move(written.error());
    if (!*written) {
        // The kind decides, never the text: a key may quote any phrase.
        const auto& error = written->error();
        // Every kind of fault has to return from this switch, since the code after it reads the
        // count out of `written`.
        switch (error.fault) {
            case lookups::LookupFault::table_missing: return api_error(404, error.message);
            case lookups::LookupFault::refused: return api_error(422, error.message);
            case lookups::LookupFault::database: return api_error(500, error.message);
        }
    }
    return ApiReply{200, json{{"ok", true}, {"upserted", **written}}};
}

ApiReply LookupsApi::delete_entries(std::string_view name, const LookupDeleteBody& body) {
    // The length of the list counts, repeats included, and is judged before the table, so an
    // overlong list for a missing table is 422 and not 404.
    if (body.keys.size() > kMaxLookupDelete) return api_error(422, "at most 100000 keys per call");
    if (auto refused = table_check(name)) return std::move(*refused);
    auto deleted = run_store_task([&](lookups::LookupStore& store) { return store.delete_entries(name, body.keys); });
    if (!deleted) return std::move(deleted.error());
    if (!*deleted) return entries_database_error(deleted->error());
    // Counts entries removed, not keys sent: `["P1","P1","zz"]` with only P1 stored answers 1.
    return ApiReply{200, json{{"deleted", **deleted}, {"ok", true}}};
}

ApiReply LookupsApi::resolve(std::string_view name, std::string_view key) {
    auto found = run_store_task([&](lookups::LookupStore& store) { return store.resolve(name, key); });
    if (!found) return std::move(found.error());
    // The error carries a flag for a missing table beside the plain error, so 404 and 500 are told
    // apart without reading the text.
    if (!*found) {
        const auto& error = found->error();
        if (error.table_missing) return api_error(404, fmt::format("lookup table '{}' does not exist", name));
        return api_error(500, error.error.message);
    }
    // An unknown key is a normal answer with status 200. A stored key without values differs from
    // it: `found` is true and `values` is `{}`.
    if (!**found) return ApiReply{200, json{{"found", false}}};
    // The three stars unwrap the task's result, the store's result and the optional row, each
    // tested above.
    return ApiReply{200, json{{"found", true}, {"values", std::move(***found)}}};
}

namespace {

std::expected<LookupEntriesQuery, Refusal> read_entries_query(std::string_view raw) {
    auto values = read_query(raw, {"q", "limit", "offset"});
    if (!values) return std::unexpected(std::move(values.error()));
    // An absent number comes back as an empty optional and a malformed one, such as `-1`, `ten` or
    // an empty value, as a refusal.
    auto limit = query_u64(*values, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    auto offset = query_u64(*values, "offset");
    if (!offset) return std::unexpected(std::move(offset.error()));
    LookupEntriesQuery query;
    if (const auto it = values->find("q"); it != values->end()) query.q = it->second;
    // These fallbacks overwrite the defaults of LookupEntriesQuery, so the two places must agree.
    // No upper bound is applied here; the value goes to the store as given.
    query.limit = limit->value_or(200);
    query.offset = offset->value_or(0);
    return query;
}

}  // namespace

void mount_lookup_entry_routes(RouteMount& mount) {
    mount.on("GET", "/api/lookups/{name}/entries", [](RouteCall& call) {
        auto query = read_entries_query(call.query);
        if (!query) return std::move(query.error());
        return to_response(LookupsApi::get_entries(path_value(call, "name"), *query));
    });
    // A body that cannot be read is refused in plain text before the entry limit or the table is
    // looked at.
    mount.on("POST", "/api/lookups/{name}/entries", [](RouteCall& call) {
        auto body = read_json_body<LookupUpsertBody>(call.request);
        if (!body) return std::move(body.error());
        return to_response(LookupsApi::upsert_entries(path_value(call, "name"), *body));
    });
    mount.on("POST", "/api/lookups/{name}/entries/delete", [](RouteCall& call) {
        auto body = read_json_body<LookupDeleteBody>(call.request);
        if (!body) return std::move(body.error());
        return to_response(LookupsApi::delete_entries(path_value(call, "name"), *body));
    });
    mount.on("GET", "/api/lookups/{name}/resolve", [](RouteCall& call) {
        auto values = read_query(call.query, {"key"});
        if (!values) return std::move(values.error());
        // Only a missing `key` is refused. An empty one, as in `?key=`, goes to the store and is
        // answered like other keys.
        const auto key = values->find("key");
        if (key == values->end()) return text_response(400, "Failed to deserialize query string: missing field `key`");
        return to_response(LookupsApi::resolve(path_value(call, "name"), key->second));
    });
}

}  // namespace kelm::api::routes
