// The business-event tools over the events service of the HTTP routes,
// which checks, stores and masks itself. Every operation reads the
// catalogue's files or the history, so it runs on the pool.
#include "api/mcp/args_events.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/catalogue_frame.hpp"
#include "api/mcp/catalogue_tools.hpp"
#include "api/routes/events.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
using routes::EventsApi;

namespace {

// The body PUT /api/events/{name} reads: an absent `title` or `object` is
// the empty text there too, an absent `version` the reader's default.
release::TypeBody type_body_of(const UpsertEventTypeArgs& a) {
    // The type's name is not part of the body; the caller passes it separately. Description,
    // owner, schema and example are handed over as they came, with no default filled in here.
    release::TypeBody body;
    body.title = a.title.value_or("");
    body.description = a.description;
    body.owner = a.owner;
    body.object = a.object.value_or("");
    if (a.version) body.version = *a.version;
    body.schema = a.schema;
    body.example = a.example;
    return body;
}

}  // namespace

// The template argument names the struct the lambda receives. Argument entries, name and context
// go to the shared frame, so the lambda holds only the service call.
asio::awaitable<ToolOutcome> tool_list_event_types(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return pooled_service_tool<NoArgs>(name, std::move(arguments), context, [](const NoArgs&, const ApiState& state) {
        return EventsApi::list_types(state);
    });
}

asio::awaitable<ToolOutcome> tool_get_event_type(std::string_view name, ArgEntries arguments, ToolContext& context) {
    // No lookup or check happens here: the reply for an unknown name is whatever the service
    // returns.
    return pooled_service_tool<EventTypeNameArgs>(
        name, std::move(arguments), context,
        [](const EventTypeNameArgs& a, const ApiState& state) { return EventsApi::get_type(state, a.name); });
}

asio::awaitable<ToolOutcome> tool_upsert_event_type(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return pooled_service_tool<UpsertEventTypeArgs>(name, std::move(arguments), context,
                                                    [](const UpsertEventTypeArgs& a, const ApiState& state) {
                                                        // The stored type is not read to fill gaps, so a
                                                        // call that gives only a name and an owner hands the
                                                        // service an empty title and object rather than a
                                                        // request to leave them as they are.
                                                        return EventsApi::upsert_type(state, a.name, type_body_of(a));
                                                    });
}

asio::awaitable<ToolOutcome> tool_validate_event_record(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context) {
    // The state parameter is unnamed because validation takes only the type name and the body, but
    // the lambda keeps the same two-parameter form as the other tools here.
    return pooled_service_tool<ValidateRecordArgs>(
        name, std::move(arguments), context, [](const ValidateRecordArgs& a, const ApiState&) {
            // The body is filled by position, record first and path second, so the order must
            // follow the struct.
            return EventsApi::validate_record(a.name, routes::EventValidateBody{a.record, a.path});
        });
}

asio::awaitable<ToolOutcome> tool_event_log(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return pooled_service_tool<EventLogArgs>(name, std::move(arguments), context,
                                             [](const EventLogArgs& a, const ApiState&) {
                                                 // Designated initialisers must keep the order in
                                                 // which the query struct declares its members. The
                                                 // filters pass through unchanged, absent ones
                                                 // included.
                                                 routes::EventLogQuery query{.type = a.type,
                                                                             .subject = a.subject,
                                                                             .correlation_id = a.correlation_id,
                                                                             .source = a.source,
                                                                             .from = a.from,
                                                                             .to = a.to,
                                                                             .limit = std::nullopt};
                                                 // The limit argument wraps its number, so it is
                                                 // unwrapped only when given; otherwise the query
                                                 // keeps no limit and the choice is left to the
                                                 // service.
                                                 if (a.limit) query.limit = a.limit->value;
                                                 return EventsApi::event_log(query);
                                             });
}

}  // namespace kelm::api::mcp
