// The business-event routes: the catalogue read and changed (one type, a
// batch of up to 200, delete with the flow's references checked), a record
// checked against a type, and the stored history read back masked. Each
// operation is a plain function, so the MCP tools answer exactly as the
// routes do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_types.hpp"
#include "api/router.hpp"
#include "core/broadcast_channel.hpp"
#include "core/instant.hpp"
#include "core/record.hpp"
#include "events/event_catalogue.hpp"
#include "flow/model/catalogue_usage.hpp"
#include "http/http_message.hpp"
#include "nodes/sink/event_feed.hpp"
#include "release/event_type.hpp"

namespace kelm::api::routes {

class RouteMount;

// The body of POST /api/events/{name}/validate.
struct EventValidateBody {
    nlohmann::json record;
    std::optional<std::string> path;
};

// The query of GET /api/events/log, as given; empty values count as absent.
struct EventLogQuery {
    std::optional<std::string> type;
    std::optional<std::string> subject;
    std::optional<std::string> correlation_id;
    std::optional<std::string> source;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::uint64_t> limit;
};

// Largest batch of PUT /api/events.
inline constexpr std::size_t kMaxEventTypeBatch = 200;

struct EventsApi {
    // The usage index of the deployed flow; empty while no engine runs.
    static pipeline::model::CatalogueUsage flow_usage(const ApiState& state);
    // The view of one entry, keys in byte order.
    static nlohmann::json type_view(const events::CatalogueEntry& entry, const pipeline::model::CatalogueUsage& usage);

    // The operations below block on the catalogue's files or the history.
    static ApiReply list_types(const ApiState& state);
    static ApiReply get_type(const ApiState& state, std::string_view name);
    static ApiReply upsert_type(const ApiState& state, std::string_view name, release::TypeBody body);
    static ApiReply upsert_types(const ApiState& state, release::EventTypeBatch body);
    static ApiReply delete_type(const ApiState& state, std::string_view name);
    static ApiReply validate_record(std::string_view name, const EventValidateBody& body);
    static ApiReply event_log(const EventLogQuery& query);
    // The AsyncAPI 3.0 document of the catalogue and the deployed flow's use
    // of it, built anew from the files on every call.
    static ApiReply export_asyncapi(const ApiState& state);
};

// None for an absent or empty text; 400 "`{name}` must be an RFC 3339
// timestamp" for one that is not a date-time with an offset.
std::expected<std::optional<core::Instant>, ApiReply> parse_time_param(std::string_view name,
                                                                       const std::optional<std::string>& text);

// The live event channel the `hub` sinks publish on.
using pipeline::nodes::sink::EventFeed;

// One client's feed on `/api/ws/events`: envelopes of `type` only when one
// is given (the empty text included), masked per client, never replayed.
std::shared_ptr<http::WebSocketSession> event_feed_session(std::shared_ptr<EventFeed> feed,
                                                           std::optional<std::string> type);

void mount_events_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::EventValidateBody> {
    using R = api::routes::EventValidateBody;
    static constexpr std::string_view name = "ValidateBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("record", &R::record).required(), field("path", &R::path)};
};

extern template Result<api::routes::EventValidateBody> read_value<api::routes::EventValidateBody>(ValueSource&, NullPolicy);

}  // namespace kelm::core
