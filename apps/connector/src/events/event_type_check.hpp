// The one gate every event type passes before the system uses it, whether it
// is shipped, read from a file, put through the API or carried by a bundle:
// the field rules, the schema compiled once, the example checked against it
// and the personal-data fields listed. What passes is a `CatalogueEntry`.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json_schema.hpp"
#include "core/record.hpp"
#include "events/business_event.hpp"
#include "events/event_data_check.hpp"
#include "release/event_type.hpp"

namespace kelm::events {

// Where an entry comes from: shipped, a user's own name, or a user's type
// replacing a shipped one of the same name.
enum class EventTypeOrigin { default_, custom, override };

// "default", "custom" or "override".
std::string_view event_type_origin_text(EventTypeOrigin origin);

// A checked event type, shared read-only by the catalogue and its readers.
struct CatalogueEntry {
    release::EventType event_type;
    std::shared_ptr<const core::CompiledSchema> validator;
    std::vector<FieldPath> sensitive_fields;
    EventTypeOrigin origin = EventTypeOrigin::custom;
};

// Largest compact text of a schema, in bytes.
inline constexpr std::size_t kMaxEventSchemaBytes = 262'144;
// Longest title, owner and description, in characters.
inline constexpr std::size_t kMaxEventTextChars = 2000;

// The entry, or the message of the first rule `type` breaks.
Result<std::shared_ptr<const CatalogueEntry>> validate_event_type(release::EventType type, EventTypeOrigin origin);

// The violations of `value` against the entry's compiled schema (see
// event_data_check.hpp); the caller keeps the entry for the whole check.
std::vector<EventDataProblem> validate_event_data(const CatalogueEntry& entry, const nlohmann::json& value);

// "does not match event type '<name>': " and the first five problems
// ("<path>: <message>", or the message alone at the root) joined by "; ",
// then " (+<n> more)" when there were more.
std::string format_event_type_mismatch(std::string_view name, const std::vector<EventDataProblem>& problems);

}  // namespace kelm::events

namespace kelm::core {

template <>
struct EnumInfo<events::EventTypeOrigin> {
    static constexpr std::string_view name = "EventTypeOrigin";
    static constexpr std::array words = {word(events::EventTypeOrigin::default_, "default"),
                                         word(events::EventTypeOrigin::custom, "custom"),
                                         word(events::EventTypeOrigin::override, "override")};
};

}  // namespace kelm::core
