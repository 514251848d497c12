/*
 * Works out which JSON Schema a collection or a form uses, reading the app definition and the
 * event catalogue. A form takes the first source it has: its own `schema`, then `schema_from`,
 * then the collection its action writes. Once a source is chosen, its failure is returned as text
 * and no later source is tried. An inline schema is checked and returned unchanged, while a
 * borrowed one is copied and passed through `flatten_borrowed_schema`, which removes what a form
 * cannot show. Neither the app nor the catalogue is modified.
 */
#include "apps/form_schema.hpp"

#include <algorithm>
#include <optional>

#include "events/event_catalogue.hpp"

namespace kelm::apps {

namespace {

// Gives null both for a value that is not an object and for a missing member, so callers can chain
// lookups through definitions of any shape. A member holding JSON null still gives a non-null
// pointer. The pointer refers into `value` and is valid while that lives unchanged.
const nlohmann::json* schema_member(const nlohmann::json& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

// The result points into the catalogue entry, and `hold` is what the caller keeps in scope until
// the schema has been used or copied.
const nlohmann::json* event_type_schema(const events::EventCatalogue& catalogue, std::string_view name,
                                        events::CatalogueEntryPtr& hold) {
    hold = catalogue.get(name);
    return hold ? &hold->event_type.schema : nullptr;
}

const nlohmann::json* app_collection(const nlohmann::json& app, std::string_view name) {
    const auto* collections = schema_member(app, "collections");
    return collections == nullptr ? nullptr : schema_member(*collections, name);
}

// Shared by several failures: no action, an unknown one, one of another type, or one whose
// collection is missing.
constexpr std::string_view kFormSourceMissing =
    "a form needs `schema`, `schema_from`, or a collection_create / collection_update action";

// The collection schema a form's action writes, when it is a create or update.
std::expected<nlohmann::json, std::string> action_collection_schema(const nlohmann::json& app,
                                                                    const std::string& action,
                                                                    const events::EventCatalogue& catalogue) {
    const auto* actions = schema_member(app, "actions");
    const auto* def = actions == nullptr ? nullptr : schema_member(*actions, action);
    const auto* type = def == nullptr ? nullptr : schema_member(*def, "type");
    // A delete action also names a collection but has no record to fill in, so it gives no form
    // schema.
    if (type == nullptr || !type->is_string() || (*type != "collection_create" && *type != "collection_update"))
        return std::unexpected(std::string(kFormSourceMissing));
    const auto* coll_name = schema_member(*def, "collection");
    if (coll_name == nullptr || !coll_name->is_string()) return std::unexpected(std::string(kFormSourceMissing));
    const auto* coll = app_collection(app, coll_name->get_ref<const std::string&>());
    // Unlike `schema_from`, an action naming an unknown collection gets the general message.
    // Errors from within a collection that does exist are passed on as they are.
    if (coll == nullptr) return std::unexpected(std::string(kFormSourceMissing));
    return collection_schema(*coll, catalogue);
}

// The first reason an inline form schema cannot be shown, or none.
std::optional<std::string> inline_form_schema_problem(const nlohmann::json& schema) {
    if (!schema.is_object()) return "schema must be an object";
    const auto* type = schema_member(schema, "type");
    // A missing `type`, or one that is not text, is let through: `{"properties": {}}` is accepted
    // and `{"type": "record"}` is refused.
    if (type != nullptr && type->is_string() && *type != "object") return "a form schema must have `type: object`";
    const auto* props = schema_member(schema, "properties");
    if (props == nullptr || !props->is_object()) return "a form schema needs `properties`";
    // Keys come in sorted order, so with `a` and `b` both unfit the problem names `a`, however the
    // definition was written.
    for (const auto& [name, prop] : props->items()) {
        if (!is_flat_form_field(prop))
            return "property '" + name +
                   "' is not a flat field (forms support string, number, integer, boolean, enum and arrays of enum "
                   "strings; no nested objects, $ref or oneOf)";
    }
    return std::nullopt;
}

// Works on its own copy, since the parameter is taken by value. A schema that is not an object is
// kept as it is, with nothing dropped.
FormSchema flatten_borrowed_schema(nlohmann::json schema) {
    FormSchema out;
    if (!schema.is_object()) {
        out.schema = std::move(schema);
        return out;
    }
    auto props = schema.find("properties");
    if (props != schema.end() && props->is_object()) {
        // The loop has no step of its own: a kept property advances the iterator, and a removed
        // one continues from the iterator `erase` returns.
        for (auto it = props->begin(); it != props->end();) {
            if (is_flat_form_field(*it)) {
                ++it;
                continue;
            }
            // The key must be copied before the erase, which invalidates the iterator it is read
            // from.
            out.dropped.push_back(it.key());
            it = props->erase(it);
        }
    }
    // A form can only require fields it shows, named by text.
    auto required = schema.find("required");
    // This runs even when there are no `properties`: `[1, "a"]` becomes `["a"]`. With `guest`
    // dropped, `["guest", "day"]` becomes `["day"]`.
    if (required != schema.end() && required->is_array()) {
        auto kept = nlohmann::json::array();
        for (auto& entry : *required) {
            if (!entry.is_string()) continue;
            if (std::find(out.dropped.begin(), out.dropped.end(), entry.get_ref<const std::string&>()) !=
                out.dropped.end())
                continue;
            kept.push_back(std::move(entry));
        }
        *required = std::move(kept);
    }
    out.schema = std::move(schema);
    return out;
}

}  // namespace

std::expected<nlohmann::json, std::string> collection_schema(const nlohmann::json& collection,
                                                             const events::EventCatalogue& catalogue) {
    // An inline `schema` wins whatever its shape, and `schema_from_event` beside it is not looked
    // at, even if it names an unknown event.
    if (const auto* schema = schema_member(collection, "schema")) return *schema;
    const auto* from = schema_member(collection, "schema_from_event");
    if (from != nullptr && from->is_string()) {
        const auto& name = from->get_ref<const std::string&>();
        events::CatalogueEntryPtr hold;
        // The return copies the schema while `hold` still keeps the entry.
        if (const auto* schema = event_type_schema(catalogue, name, hold)) return *schema;
        return std::unexpected("unknown event type '" + name + "' (see the event catalogue)");
    }
    return std::unexpected(std::string("a collection needs `schema` or `schema_from_event`"));
}

bool enum_items_are_flat(const nlohmann::json& items) {
    if (!items.is_object() || !items.contains("enum")) return false;
    auto type = items.find("type");
    // A `type` that is absent or not plain text, such as `["string"]`, passes; a text type other
    // than "string", such as "integer", does not.
    return type == items.end() || !type->is_string() || *type == "string";
}

bool is_flat_form_field(const nlohmann::json& property) {
    if (!property.is_object()) return false;
    // Tested before `type`, so `{"type": "string", "oneOf": []}` is refused despite its simple
    // type.
    for (const char* nested : {"$ref", "oneOf", "anyOf", "allOf", "properties"})
        if (property.contains(nested)) return false;
    auto type = property.find("type");
    // A text `type` settles the answer alone. `enum` decides only when the type is absent or a
    // list: `["string", "null"]` is flat with an `enum` and not without one.
    if (type != property.end() && type->is_string()) {
        const auto& t = type->get_ref<const std::string&>();
        if (t == "string" || t == "number" || t == "integer" || t == "boolean") return true;
        if (t == "array") {
            auto items = property.find("items");
            return items != property.end() && enum_items_are_flat(*items);
        }
        return false;
    }
    return property.contains("enum");
}

std::expected<FormSchema, std::string> resolve_form_schema(const nlohmann::json& app, const nlohmann::json& form,
                                                           const events::EventCatalogue& catalogue) {
    // A faulty inline schema ends the search with its problem, even if `schema_from` could have
    // supplied a usable one.
    if (const auto* inline_schema = schema_member(form, "schema")) {
        if (auto problem = inline_form_schema_problem(*inline_schema)) return std::unexpected(std::move(*problem));
        return FormSchema{*inline_schema, {}};
    }
    if (const auto* from = schema_member(form, "schema_from")) {
        constexpr std::string_view kNeeds = "schema_from needs `collection` or `event`";
        if (!from->is_object()) return std::unexpected(std::string(kNeeds));
        const auto* coll_name = schema_member(*from, "collection");
        // `collection` goes before `event`. One that is not text is passed over in favour of the
        // event, but a text naming an unknown collection is an error.
        if (coll_name != nullptr && coll_name->is_string()) {
            const auto& name = coll_name->get_ref<const std::string&>();
            const auto* coll = app_collection(app, name);
            if (coll == nullptr) return std::unexpected("schema_from: unknown collection '" + name + "'");
            auto schema = collection_schema(*coll, catalogue);
            if (!schema) return std::unexpected(std::move(schema.error()));
            return flatten_borrowed_schema(std::move(*schema));
        }
        const auto* event = schema_member(*from, "event");
        if (event != nullptr && event->is_string()) {
            const auto& name = event->get_ref<const std::string&>();
            events::CatalogueEntryPtr hold;
            const auto* schema = event_type_schema(catalogue, name, hold);
            if (schema == nullptr) return std::unexpected("schema_from: unknown event type '" + name + "'");
            // The by-value parameter takes a copy here, so the catalogue's own schema keeps its
            // nested properties.
            return flatten_borrowed_schema(*schema);
        }
        return std::unexpected(std::string(kNeeds));
    }
    // Reached only when the form has neither `schema` nor `schema_from`.
    const auto* action = schema_member(form, "action");
    if (action == nullptr || !action->is_string()) return std::unexpected(std::string(kFormSourceMissing));
    auto schema = action_collection_schema(app, action->get<std::string>(), catalogue);
    if (!schema) return std::unexpected(std::move(schema.error()));
    return flatten_borrowed_schema(std::move(*schema));
}

}  // namespace kelm::apps
