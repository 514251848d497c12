// A business-event type of the catalogue as the events API receives it in a
// batch body (`events`, a list of event types), and that body. Every one of
// `name`, `description`, `owner` and `schema` must be given.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::release {

struct EventType {
    std::string name;
    std::string description;
    std::string owner;
    nlohmann::json schema;  // the JSON Schema of the event's data, as given
    bool operator==(const EventType&) const = default;
};

// The body of a batch request of the events API.
struct EventTypeBatch {
    std::vector<EventType> events;
    bool operator==(const EventTypeBatch&) const = default;
};

}  // namespace kelm::release

namespace kelm::core {

template <>
struct RecordInfo<release::EventType> {
    using C = release::EventType;
    static constexpr std::string_view name = "EventType";
    static inline const auto fields =
        std::tuple{field("name", &C::name).required(), field("description", &C::description).required(),
                   field("owner", &C::owner).required(), field("schema", &C::schema).required()};
};

template <>
struct RecordInfo<release::EventTypeBatch> {
    static constexpr std::string_view name = "EventTypeBatch";
    static inline const auto fields = std::tuple{field("events", &release::EventTypeBatch::events).required()};
};

}  // namespace kelm::core
