/*
 * Turns the event catalogue and the flow's use of it into one AsyncAPI document. For each
 * catalogue entry build_asyncapi writes a message, a channel that refers to it, and an operation
 * for each flow node recorded as emitting or validating the type. All three are keyed by or
 * derived from the type name, so the references between them hold only if pointer_token escapes
 * the name in the same way each time.
 */
#include "apidoc/asyncapi.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "events/business_event.hpp"

namespace kelm::apidoc {

namespace {

using nlohmann::json;
using pipeline::model::NodeUsage;
using pipeline::model::UsageMap;

// Works on a copy, so the catalogue's schema is unchanged. An existing `$id` becomes one with name
// and version, for example `urn:kelm-loom:event:ticket.sold:v2` for version 2 of `ticket.sold`.
json payload_schema(const release::EventType& type) {
    json schema = type.schema;
    if (schema.is_object()) {
        schema.erase("$schema");
        if (schema.contains("$id")) schema["$id"] = fmt::format("urn:kelm-loom:event:{}:v{}", type.name, type.version);
    }
    return schema;
}

// Narrows the general envelope to one event type: `type` must equal its name and `data` must fit
// its schema. An envelope without a `properties` object is returned as it is.
json envelope_for(const release::EventType& type) {
    json envelope = events::event_envelope_schema();
    if (auto properties = envelope.find("properties"); properties != envelope.end() && properties->is_object()) {
        (*properties)["type"] = json{{"const", type.name}};
        (*properties)["data"] = payload_schema(type);
    }
    return envelope;
}

json message_for(const events::CatalogueEntry& entry, const std::string& title) {
    const auto& type = entry.event_type;
    json sensitive = json::array();
    // The paths are relative to the event's data, but the message payload is the whole envelope,
    // hence the prefix: a field `email` is listed as `data.email`.
    for (const auto& path : entry.sensitive_fields) sensitive.push_back("data." + events::join_field_path(path));
    json examples = json::array();
    // Only `type` and `data` come from the event type; the other envelope members are fixed sample
    // values. A type without an example gets an empty list.
    if (type.example) {
        examples.push_back(json{{"name", "default"},
                                {"payload",
                                 {{"event_id", "6f1c1d4e-0f0e-4c5e-9a53-2d6a7b1e8f10"},
                                  {"type", type.name},
                                  {"source", "webhook:example"},
                                  {"occurred_at", "2026-03-02T02:31:12.000Z"},
                                  {"data", *type.example}}}});
    }
    // Has to be decided before `sensitive` is moved into the message below.
    json tags = sensitive.empty() ? json::array() : json::array({json{{"name", "personal-data"}}});
    return json{{"name", type.name},
                {"title", title},
                {"summary", type.description},
                {"contentType", "application/json"},
                {"payload",
                 {{"schemaFormat", "application/schema+json;version=draft-2020-12"}, {"schema", envelope_for(type)}}},
                {"examples", std::move(examples)},
                {"x-owner", type.owner},
                {"x-object", type.object},
                {"x-version", type.version},
                {"x-origin", std::string(events::event_type_origin_text(entry.origin))},
                {"x-sensitive-fields", std::move(sensitive)},
                {"tags", std::move(tags)}};
}

// Adds one operation per recorded use of the type. It is called twice per type, once with the
// emitting nodes and once with the validating ones; a type with no recorded use adds nothing.
void add_operations(json& operations, const UsageMap& usage, const release::EventType& type, bool producer) {
    const auto found = usage.find(type.name);
    if (found == usage.end()) return;
    for (const NodeUsage& record : found->second) {
        const std::string fed_by = record.source ? fmt::format(" (fed by {})", *record.source) : std::string();
        const std::string summary =
            producer ? fmt::format("Flow '{}' node '{}' emits {}{}", record.flow_name, record.label, type.name, fed_by)
                     : fmt::format("Flow '{}' node '{}' validates and processes {}{}", record.flow_name, record.label,
                                   type.name, fed_by);
        // The prefix keeps a node that both emits and validates a type as two operations, such as
        // `produce.ticket.sold.n1` and `consume.ticket.sold.n1`. The key itself is not escaped;
        // only the channel reference is.
        operations[fmt::format("{}.{}.{}", producer ? "produce" : "consume", type.name, record.node)] =
            json{{"action", producer ? "send" : "receive"},
                 {"channel", {{"$ref", "#/channels/" + pointer_token(type.name)}}},
                 {"summary", summary},
                 {"x-kelm-loom", pipeline::model::node_usage_json(record)}};
    }
}

}  // namespace

std::string pointer_token(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // Escaping in a single pass keeps the `~` of an inserted `~1` from being escaped again:
    // `a/b~c` becomes `a~1b~0c`.
    for (char c : name) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out.push_back(c);
    }
    return out;
}

json build_asyncapi(const std::vector<events::CatalogueEntryPtr>& types, const pipeline::model::CatalogueUsage& usage,
                    std::string_view connector_name) {
    std::string name(core::trim_unicode(connector_name));
    // A connector name that is empty or only whitespace gives the title `Kelm Loom business
    // events`.
    if (name.empty()) name = "Kelm Loom";
    json channels = json::object();
    json operations = json::object();
    json messages = json::object();
    for (const auto& entry : types) {
        // Null entries are skipped, so the list may contain them.
        if (!entry) continue;
        const auto& type = entry->event_type;
        const std::string title = type.title.empty() ? type.name : type.title;
        // The raw name is the key here and in `channels`, while references to it use the escaped
        // token, which a JSON Pointer reader turns back into the raw name.
        messages[type.name] = message_for(*entry, title);
        channels[type.name] = json{{"address", type.name},
                                   {"title", title},
                                   {"description", type.description},
                                   {"messages", {{type.name, {{"$ref", "#/components/messages/" + pointer_token(type.name)}}}}}};
        add_operations(operations, usage.events, type, true);
        add_operations(operations, usage.validations, type, false);
    }
    return json{{"asyncapi", "3.0.0"},
                {"info",
                 {{"title", name + " business events"},
                  {"version", "1.0.0"},
                  {"description",
                   "Business-event catalogue of the Kelm Loom integration middleware: one channel per event type, "
                   "payload = the business-event envelope. Generated from the live catalogue and flow."}}},
                {"defaultContentType", "application/json"},
                {"channels", std::move(channels)},
                {"operations", std::move(operations)},
                {"components", {{"messages", std::move(messages)}}}};
}

}  // namespace kelm::apidoc
