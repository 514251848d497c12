// The JSON Schemas of an app's collections and forms. A collection gives
// its schema inline or borrows an event type's; a form can show only flat
// records, so a borrowed schema loses its nested properties and an inline
// one is refused with its first problem.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace kelm::events {
class EventCatalogue;
}

namespace kelm::apps {

struct FormSchema {
    nlohmann::json schema;
    std::vector<std::string> dropped;  // properties left out, in name order
};

// The collection's record schema (a copy, of whatever shape) or why there is none.
std::expected<nlohmann::json, std::string> collection_schema(const nlohmann::json& collection,
                                                             const events::EventCatalogue& catalogue);
// An array property's `items` that forms show as a choice of strings.
bool enum_items_are_flat(const nlohmann::json& items);
// A property a form renders as one input.
bool is_flat_form_field(const nlohmann::json& property);
// The schema a `form` component shows, or why it has none.
std::expected<FormSchema, std::string> resolve_form_schema(const nlohmann::json& app, const nlohmann::json& form,
                                                           const events::EventCatalogue& catalogue);

}  // namespace kelm::apps
