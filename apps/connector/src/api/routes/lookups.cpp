/*
 * Serves the lookup tables over HTTP: listing, reading, creating or replacing, and deleting them.
 * Handlers read the path, query and body, then call the LookupsApi operations, which do their
 * database work through run_store_task and turn the outcome into a reply. A result comes in layers
 * that must be checked from the outside in: first whether the task ran, then whether the store
 * succeeded, then, for some calls, whether the table exists. Table views also list the flow nodes
 * that refer to the table, and a delete consults that list.
 */
#include "api/routes/lookups.hpp"

#include <utility>

#include <fmt/format.h>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/events.hpp"
#include "api/routes/route_mount.hpp"
#include "core/record_read.hpp"

namespace kelm::core {
template Result<api::routes::LookupTableBody> read_value<api::routes::LookupTableBody>(ValueSource&, NullPolicy);
template Result<api::routes::LookupUpsertBody> read_value<api::routes::LookupUpsertBody>(ValueSource&, NullPolicy);
template Result<api::routes::LookupDeleteBody> read_value<api::routes::LookupDeleteBody>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {
namespace {

using nlohmann::json;
using pipeline::model::UsageMap;

ApiReply unknown_table(std::string_view name) {
    return api_error(404, fmt::format("unknown lookup table '{}'", name));
}

ApiReply database_error(const Error& error) {
    return api_error(500, "lookup database: " + error.message);
}

// Gives an empty array, not null, when nothing uses the table. delete_table relies on that to tell
// whether a table is free.
json users_json(const UsageMap& users, std::string_view name) {
    json out = json::array();
    if (const auto it = users.find(name); it != users.end())
        for (const auto& usage : it->second) out.push_back(pipeline::model::node_usage_json(usage));
    return out;
}

// Any kind other than xref is written as codelist, so a new enum value would need its own case
// here.
std::string_view kind_word(release::LookupKind kind) {
    return kind == release::LookupKind::xref ? "xref" : "codelist";
}

}  // namespace

UsageMap LookupsApi::flow_usage(const ApiState& state) {
    return EventsApi::flow_usage(state).lookups;
}

json LookupsApi::table_view(const lookups::LookupTableInfo& info, const UsageMap& users) {
    return json{
        {"columns", info.columns},
        {"description", info.description},
        {"entries", info.entries},
        {"kind", kind_word(info.kind)},
        {"name", info.name},
        {"owner", info.owner},
        {"referenced_by", users_json(users, info.name)},
        {"updated_at", info.updated_at},
    };
}

// One failing layer ends the call: a task error is already a finished reply and is passed on as it
// is, while a store error becomes a 500.
ApiReply LookupsApi::list_tables(const ApiState& state) {
    auto tables = run_store_task([](lookups::LookupStore& store) { return store.list_tables(); });
    if (!tables) return std::move(tables.error());
    if (!*tables) return database_error(tables->error());
    // Read once for the whole list, so all views show the same state of the flows.
    const auto users = flow_usage(state);
    json views = json::array();
    for (const auto& info : **tables) views.push_back(table_view(info, users));
    return ApiReply{200, json{{"tables", std::move(views)}}};
}

ApiReply LookupsApi::get_table(const ApiState& state, std::string_view name) {
    // The lambda keeps only a view of the name, so the caller's text must live until the task has
    // returned.
    auto info = run_store_task([name](lookups::LookupStore& store) { return store.table_info(name); });
    if (!info) return std::move(info.error());
    if (!*info) return database_error(info->error());
    // The store succeeded but found no such table, which makes this a 404 and not a database
    // error.
    if (!**info) return unknown_table(name);
    return ApiReply{200, table_view(***info, flow_usage(state))};
}

ApiReply LookupsApi::upsert_table(const ApiState& state, std::string_view name, const LookupTableBody& body) {
    auto stored = run_store_task([&](lookups::LookupStore& store) {
        // An absent description or owner reaches the store as empty text.
        return store.upsert_table(name, body.kind, body.description.value_or(""), body.owner.value_or(""),
                                  body.columns);
    });
    if (!stored) return std::move(stored.error());
    if (!*stored) {
        // The store's rules are the caller's to mend; a failed write is ours.
        const auto& error = stored->error();
        return api_error(error.fault == lookups::LookupFault::database ? 500 : 422, error.message);
    }
    return ApiReply{200, table_view(**stored, flow_usage(state))};
}

// Without force, usage is checked before the store is touched. A name that flows use but that has
// no table therefore gets 409, not 404.
ApiReply LookupsApi::delete_table(const ApiState& state, std::string_view name, bool force) {
    const auto users = flow_usage(state);
    if (!force) {
        json referenced = users_json(users, name);
        if (!referenced.empty()) {
            auto reply = api_error(409, fmt::format("lookup table '{}' is used by {} flow node(s); they fail until it "
                                                    "exists again. Delete anyway with ?force=true",
                                                    name, referenced.size()));
            // Moved only after the message above has taken its count. With two nodes the text says
            // 2 and the body lists both.
            reply.body["referenced_by"] = std::move(referenced);
            return reply;
        }
    }
    auto deleted = run_store_task([name](lookups::LookupStore& store) { return store.delete_table(name); });
    if (!deleted) return std::move(deleted.error());
    if (!*deleted) return database_error(deleted->error());
    // The store reports false when there was nothing to delete, so deleting the same table twice
    // gives 200 and then 404.
    if (!**deleted) return unknown_table(name);
    return ApiReply{200, json{{"ok", true}}};
}

namespace {

// `force` as "true" or "false" only; absent is false.
std::expected<bool, Refusal> read_force(std::string_view raw) {
    // Fails before anything is deleted, so a misspelt value cannot pass for either answer.
    auto values = read_query(raw, {"force"});
    if (!values) return std::unexpected(std::move(values.error()));
    auto force = query_bool(*values, "force");
    if (!force) return std::unexpected(std::move(force.error()));
    return force->value_or(false);
}

}  // namespace

void mount_lookups_routes(RouteMount& mount) {
    // Every route reaches the store in SQLite: work for the blocking pool.
    mount.on("GET", "/api/lookups", [](RouteCall& call) { return to_response(LookupsApi::list_tables(call.state)); });
    mount.on("GET", "/api/lookups/{name}",
             [](RouteCall& call) { return to_response(LookupsApi::get_table(call.state, path_value(call, "name"))); });
    mount.on("PUT", "/api/lookups/{name}", [](RouteCall& call) {
        // A body that cannot be read is answered here and the store is never called.
        auto body = read_json_body<LookupTableBody>(call.request);
        if (!body) return std::move(body.error());
        return to_response(LookupsApi::upsert_table(call.state, path_value(call, "name"), *body));
    });
    mount.on("DELETE", "/api/lookups/{name}", [](RouteCall& call) {
        auto force = read_force(call.query);
        if (!force) return std::move(force.error());
        return to_response(LookupsApi::delete_table(call.state, path_value(call, "name"), *force));
    });
    mount_lookup_entry_routes(mount);
    mount_lookup_csv_routes(mount);
}

}  // namespace kelm::api::routes
