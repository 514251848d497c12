/*
 * Answers the HTTP requests for the business-event catalogue and history, and starts the live
 * feed's WebSocket sessions. A mounted handler reads the path, query or body first and answers a
 * refusal at once; only then does it run the matching EventsApi function inside events_guarded,
 * which turns an exception into a 500. Catalogue answers join two sources: the process-wide
 * catalogue gives the type, and the flow deployed in the engine gives the nodes that use it. The
 * shared state is read under its shared lock, which is held for short scopes and never across two
 * helpers. Stored events are masked before they leave.
 */
#include "api/routes/events.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/api_state.hpp"
#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/admitted_socket.hpp"
#include "api/routes/route_mount.hpp"
#include "api/websocket_gate.hpp"
#include "apidoc/asyncapi.hpp"
#include "config/app_config.hpp"
#include "core/record_read.hpp"
#include "engine/executor/executor.hpp"
#include "events/event_store.hpp"
#include "flow/values/record_path.hpp"
#include "privacy/masking.hpp"

namespace kelm::core {
// Pairs with the extern template declaration in the header: other sources that include it rely on
// this one instantiation, so removing the line leaves them with an unresolved symbol at link time.
template Result<api::routes::EventValidateBody> read_value<api::routes::EventValidateBody>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {
namespace {

using nlohmann::json;
using pipeline::model::CatalogueUsage;
using pipeline::model::UsageMap;

ApiReply unknown_type(std::string_view name) {
    return api_error(404, fmt::format("unknown event type '{}'", name));
}

// A name the flow does not use gives an empty array, not null, so callers can append to the result
// and count it without a check.
json usages_json(const UsageMap& map, std::string_view name) {
    json out = json::array();
    if (auto it = map.find(name); it != map.end()) {
        for (const auto& usage : it->second) out.push_back(pipeline::model::node_usage_json(usage));
    }
    return out;
}

// Treats `?from=` the same as no `from` at all, and an empty `path` the same as none.
bool has_text(const std::optional<std::string>& value) {
    return value.has_value() && !value->empty();
}

}  // namespace

// Each missing stage (no state, no engine or executor, no live flow) gives an empty usage instead
// of an error, so the catalogue stays readable before a flow is deployed. The shared lock is held
// until the usage is built. A caller must not already hold it, because locking a shared mutex
// twice on one thread is undefined.
CatalogueUsage EventsApi::flow_usage(const ApiState& state) {
    if (!state) return {};
    std::shared_lock lock(state->lock);
    auto executor = state->engine ? state->engine->executor() : nullptr;
    if (!executor) return {};
    const auto live = executor->flow_state().live();
    if (!live->flow) return {};
    return pipeline::model::flow_catalogue_usage(*live->flow);
}

json EventsApi::type_view(const events::CatalogueEntry& entry, const CatalogueUsage& usage) {
    const auto& type = entry.event_type;
    // Each field path is joined into one text, so the view lists plain strings instead of arrays
    // of segments.
    json sensitive = json::array();
    for (const auto& path : entry.sensitive_fields) sensitive.push_back(events::join_field_path(path));
    // Every key is present whatever the type defines: a missing example becomes null and an empty
    // title falls back to the name. Consumers are the nodes that validate against the type,
    // producers those listed under the usage's events.
    return json{
        {"consumers", usages_json(usage.validations, type.name)},
        {"description", type.description},
        {"example", type.example ? *type.example : json(nullptr)},
        {"name", type.name},
        {"object", type.object},
        {"origin", std::string(events::event_type_origin_text(entry.origin))},
        {"owner", type.owner},
        {"producers", usages_json(usage.events, type.name)},
        {"schema", type.schema},
        {"sensitive_fields", std::move(sensitive)},
        {"title", type.title.empty() ? type.name : type.title},
        {"version", type.version},
    };
}

ApiReply EventsApi::list_types(const ApiState& state) {
    auto catalogue = events::event_catalogue();
    // Loading before listing lets the answer show type files changed on disk since the last call.
    catalogue->load_event_type_files();
    // Built once for the whole list, since each call takes the lock and walks the flow again.
    const auto usage = flow_usage(state);
    json views = json::array();
    for (const auto& entry : catalogue->list()) views.push_back(type_view(*entry, usage));
    return ApiReply{200, json{{"envelope", events::event_envelope_schema()}, {"events", std::move(views)}}};
}

ApiReply EventsApi::export_asyncapi(const ApiState& state) {
    auto catalogue = events::event_catalogue();
    catalogue->load_event_type_files();
    std::string connector_name;
    // The braces matter: the lock has to be released before flow_usage below takes the same one.
    // Without a state or a config the name stays empty and the document is still built.
    if (state) {
        std::shared_lock lock(state->lock);
        if (state->config) connector_name = state->config->connector.name;
    }
    const auto usage = flow_usage(state);
    return ApiReply{200, apidoc::build_asyncapi(catalogue->list(), usage, connector_name)};
}

ApiReply EventsApi::get_type(const ApiState& state, std::string_view name) {
    auto catalogue = events::event_catalogue();
    catalogue->load_event_type_files();
    auto entry = catalogue->get(name);
    if (!entry) return unknown_type(name);
    // The usage is gathered only once the name is known, so a 404 never touches the engine's
    // state.
    return ApiReply{200, type_view(*entry, flow_usage(state))};
}

ApiReply EventsApi::upsert_type(const ApiState& state, std::string_view name, release::TypeBody body) {
    // The name comes from the argument, which for the route is the path segment, and is joined to
    // the body here before the catalogue sees the type.
    auto stored = events::event_catalogue()->register_type(std::move(body).named(std::string(name)));
    // A refused type and a file that cannot be written both answer 422 here;
    // only the bulk save, which may have stored earlier items, answers 500.
    if (!stored) return api_error(422, std::move(stored.error().message));
    return ApiReply{200, type_view(**stored, flow_usage(state))};
}

// Works in two passes: every type is checked before the first one is stored, so one invalid item
// normally leaves the catalogue untouched.
ApiReply EventsApi::upsert_types(const ApiState& state, release::EventTypeBatch body) {
    // 0 and 201 items are refused, 1 and 200 pass. The message spells the limit out, so it has to
    // change together with kMaxEventTypeBatch.
    if (body.events.empty() || body.events.size() > kMaxEventTypeBatch)
        return api_error(422, "`events` must hold 1-200 event types");
    auto catalogue = events::event_catalogue();
    std::vector<release::EventType> types;
    types.reserve(body.events.size());
    for (auto& item : body.events) types.push_back(std::move(item).typed());
    // Collects all refused types instead of stopping at the first, so a caller can correct the
    // batch in one go.
    json errors = json::array();
    for (const auto& type : types) {
        if (auto checked = catalogue->check(type); !checked)
            errors.push_back(json{{"error", checked.error().chain()}, {"name", type.name}});
    }
    if (!errors.empty()) {
        auto reply = api_error(422, "some event types are invalid; none was saved");
        reply.body["errors"] = std::move(errors);
        return reply;
    }
    std::vector<std::string> names;
    for (auto& type : types) {
        // Copied before the type is moved into the catalogue; the name is needed afterwards to
        // look the entry up.
        std::string name = type.name;
        // After the check only a file write fails; the earlier items stay.
        if (auto stored = catalogue->register_type(std::move(type)); !stored)
            return api_error(500, std::move(stored.error().message));
        names.push_back(std::move(name));
    }
    const auto usage = flow_usage(state);
    json views = json::array();
    // The views are read back after all writes. A name given twice in the batch therefore appears
    // twice, both times with the entry the catalogue holds at the end, and an entry removed in the
    // meantime is left out.
    for (const auto& name : names) {
        if (auto entry = catalogue->get(name)) views.push_back(type_view(*entry, usage));
    }
    return ApiReply{200, json{{"events", std::move(views)}, {"ok", true}}};
}

ApiReply EventsApi::delete_type(const ApiState& state, std::string_view name) {
    auto catalogue = events::event_catalogue();
    auto entry = catalogue->get(name);
    if (!entry) return unknown_type(name);
    // Only a custom type is checked for references, because deleting it leaves nothing behind
    // under that name. Deleting an override uncovers the shipped default, so nodes that use the
    // name still find a type.
    if (entry->origin == events::EventTypeOrigin::custom) {
        const auto usage = flow_usage(state);
        json references = usages_json(usage.events, name);
        // Producers and consumers end up in one list: with two producing and one validating node
        // the reply says 3 flow nodes and lists all three.
        for (auto& consumer : usages_json(usage.validations, name)) references.push_back(std::move(consumer));
        if (!references.empty()) {
            auto reply = api_error(409, fmt::format("event type '{}' is still used by {} flow node(s); remove them first",
                                                    name, references.size()));
            // Moved only after the message above has read the size.
            reply.body["references"] = std::move(references);
            return reply;
        }
    }
    auto removed = catalogue->remove(name);
    if (!removed) {
        switch (removed.error().kind) {
            case events::RemoveRefusal::Kind::unknown_name: return unknown_type(name);
            case events::RemoveRefusal::Kind::shipped_default:
                return api_error(409, fmt::format("'{}' is a shipped default and cannot be deleted; PUT a definition "
                                                  "to override it",
                                                  name));
            case events::RemoveRefusal::Kind::file_error: return api_error(500, removed.error().error);
        }
    }
    // Tells the caller what the name stands for now: "default" after an override was removed, null
    // when the type is gone.
    const json origin_after = *removed == events::EventTypeOrigin::override ? json("default") : json(nullptr);
    return ApiReply{200, json{{"ok", true}, {"origin_after", origin_after}}};
}

// Picks the part of the record to check in this order: the value at a non-empty `path`, else the
// `data` of an event envelope, else the whole record. A record that breaks the schema is still a
// 200 with `valid` false; 422 means that no check took place. The files are not re-read here,
// unlike in get_type.
ApiReply EventsApi::validate_record(std::string_view name, const EventValidateBody& body) {
    auto entry = events::event_catalogue()->get(name);
    if (!entry) return unknown_type(name);
    // Static so that `target` can point at a null value that outlives the branch below.
    static const json null_value;
    const json* target = &body.record;
    if (has_text(body.path)) {
        target = pipeline::values::value_at_path(body.record, *body.path);
        if (target == nullptr) return api_error(422, fmt::format("`path`: '{}' is missing in the record", *body.path));
    } else if (body.record.is_object() && events::is_event_envelope(body.record)) {
        const auto& type = body.record.at("type");
        // A `type` that is not a string counts as empty text and so fails the comparison with the
        // name, instead of throwing on the conversion.
        const std::string given = type.is_string() ? type.get<std::string>() : std::string();
        if (given != name)
            return api_error(422,
                             fmt::format("the record is a '{}' event but you validate against '{}'", given, name));
        auto data = body.record.find("data");
        // An envelope without `data` is checked as null, which leaves the verdict to the schema.
        target = data != body.record.end() ? &*data : &null_value;
    }
    json errors = json::array();
    for (const auto& problem : events::validate_event_data(*entry, *target))
        errors.push_back(json{{"message", problem.message}, {"path", problem.path}});
    // Taken before `errors` is moved into the reply.
    const bool valid = errors.empty();
    return ApiReply{200, json{{"errors", std::move(errors)}, {"valid", valid}}};
}

// Has three outcomes: no bound for absent or empty text, an instant, or a ready 400 reply that the
// caller passes on.
std::expected<std::optional<core::Instant>, ApiReply> parse_time_param(std::string_view name,
                                                                       const std::optional<std::string>& text) {
    if (!has_text(text)) return std::nullopt;
    auto instant = core::parse_rfc3339_strict(*text);
    if (!instant) return std::unexpected(api_error(400, fmt::format("`{}` must be an RFC 3339 timestamp", name)));
    return *instant;
}

ApiReply EventsApi::event_log(const EventLogQuery& query) {
    // Both times are parsed before the store is opened, so a malformed one answers 400 even when
    // the store is unavailable.
    auto from = parse_time_param("from", query.from);
    if (!from) return std::move(from.error());
    auto to = parse_time_param("to", query.to);
    if (!to) return std::move(to.error());
    events::EventQuery filter;
    filter.type = query.type;
    filter.subject = query.subject;
    filter.correlation_id = query.correlation_id;
    filter.source = query.source;
    // 100 applies only when no limit is given; an explicit one, 0 included, goes to the store
    // unchanged.
    filter.limit = query.limit.value_or(100);
    filter.from = *from;
    filter.to = *to;
    auto store = events::event_store();
    if (!store) return api_error(500, store.error().chain());
    auto found = (*store)->query(filter);
    if (!found) return api_error(500, found.error().chain());
    json out = json::array();
    for (auto& envelope : *found) {
        // Masks the envelope in place before it joins the reply; `found` is this call's own
        // result, so it can be changed and moved from.
        privacy::redact_value(envelope);
        out.push_back(std::move(envelope));
    }
    return ApiReply{200, json{{"events", std::move(out)}}};
}

namespace {

// A failure of the work itself answers 500 with its description.
template <class Work>
http::Response events_guarded(Work work) {
    // Only exceptions derived from std::exception become a reply; others pass through. Expected
    // failures do not come this way, as the operations return them as replies.
    try {
        return work();
    } catch (const std::exception& failed) {
        return to_response(api_error(500, failed.what()));
    }
}

std::expected<EventLogQuery, Refusal> read_log_query(std::string_view raw) {
    auto values = read_query(raw, {"type", "subject", "correlation_id", "source", "from", "to", "limit"});
    if (!values) return std::unexpected(std::move(values.error()));
    auto limit = query_u64(*values, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto it = values->find(key);
        if (it == values->end()) return std::nullopt;
        return it->second;
    };
    // Filled by position: six of the seven fields share one type, so swapping two of them still
    // compiles and filters by the wrong field. Keep the order of EventLogQuery.
    return EventLogQuery{text("type"), text("subject"), text("correlation_id"), text("source"),
                         text("from"), text("to"),      *limit};
}

}  // namespace

void mount_events_routes(RouteMount& mount) {
    // The catalogue's routes re-read or write its directory: file work.
    mount.on("GET", "/api/events", [](RouteCall& call) {
        return events_guarded([&] { return to_response(EventsApi::list_types(call.state)); });
    });
    mount.on("PUT", "/api/events", [](RouteCall& call) {
        auto body = read_json_body<release::EventTypeBatch>(call.request);
        // The error is already a complete response, so it is returned without entering the guard.
        if (!body) return std::move(body.error());
        return events_guarded([&] { return to_response(EventsApi::upsert_types(call.state, std::move(*body))); });
    });
    mount.on("GET", "/api/events/asyncapi", [](RouteCall& call) {
        return events_guarded([&] { return to_response(EventsApi::export_asyncapi(call.state)); });
    });
    mount.on("GET", "/api/events/log", [](RouteCall& call) {
        auto query = read_log_query(call.query);
        if (!query) return std::move(query.error());
        return events_guarded([&] { return to_response(EventsApi::event_log(*query)); });
    });
    mount.on("GET", "/api/events/{name}", [](RouteCall& call) {
        const std::string name = path_value(call, "name");
        return events_guarded([&] { return to_response(EventsApi::get_type(call.state, name)); });
    });
    mount.on("PUT", "/api/events/{name}", [](RouteCall& call) {
        const std::string name = path_value(call, "name");
        auto body = read_json_body<release::TypeBody>(call.request);
        if (!body) return std::move(body.error());
        return events_guarded([&] { return to_response(EventsApi::upsert_type(call.state, name, std::move(*body))); });
    });
    mount.on("DELETE", "/api/events/{name}", [](RouteCall& call) {
        const std::string name = path_value(call, "name");
        return events_guarded([&] { return to_response(EventsApi::delete_type(call.state, name)); });
    });
    mount.gate("GET", "/api/ws/events", websocket_upgrade_gate());
    // This handler answers through `done` instead of a return value, so each path has to call it
    // once and then stop.
    mount.on("GET", "/api/ws/events", [](RouteCall& call, ReplyFn done) {
        // Only `type` is the feed's; the access check reads `token`.
        auto values = read_query(call.query, {"type"});
        if (!values) return done(std::move(values.error()));
        std::shared_ptr<EventFeed> feed;
        if (call.state) {
            std::shared_lock lock(call.state->lock);
            // The pointer is copied under the lock and keeps the feed alive for the session after
            // the lock is released.
            feed = call.state->events;
        }
        if (!feed) return done(to_response(api_error(503, "the event feed is not running yet")));
        std::optional<std::string> type;
        // Unlike the log's times, an empty value counts here: `?type=` gives a filter on the empty
        // text, which no normally named event passes, while leaving `type` out passes every event.
        if (auto it = values->find("type"); it != values->end()) type = it->second;
        done(http::WebSocketUpgrade{
            {}, admitted_session(event_feed_session(std::move(feed), std::move(type)), SocketCaller::of(call))});
    });
    // A schema check is bounded CPU work on the compiled entry.
    mount.on("POST", "/api/events/{name}/validate", [](RouteCall& call) {
        const std::string name = path_value(call, "name");
        auto body = read_json_body<EventValidateBody>(call.request);
        if (!body) return std::move(body.error());
        return events_guarded([&] { return to_response(EventsApi::validate_record(name, *body)); });
    });
}

}  // namespace kelm::api::routes
