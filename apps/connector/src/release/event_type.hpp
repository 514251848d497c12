// A business-event type as it travels: the catalogue's files and defaults,
// version snapshots, bundles and the events API's bodies all read and write
// this one record. `TypeBody` is the same record without its name, which a
// route takes from its path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::release {

struct EventType {
    std::string name;
    std::string title;
    std::string description;
    std::string owner;
    std::string object;
    std::uint32_t version = 1;
    nlohmann::json schema;  // the JSON Schema of the event's data, as given
    // One `data` value that must satisfy the schema; null reads as none.
    std::optional<nlohmann::json> example;
    bool operator==(const EventType&) const = default;
};

struct TypeBody {
    std::string title;
    std::string description;
    std::string owner;
    std::string object;
    // Null or absent: version 1.
    std::optional<std::uint32_t> version;
    nlohmann::json schema;
    std::optional<nlohmann::json> example;
    bool operator==(const TypeBody&) const = default;

    EventType named(std::string name) &&;
};

// One item of a batch request: a `TypeBody` with its name, read with the
// body's defaults (a null or absent version is 1).
struct EventTypeItem : TypeBody {
    std::string name;
    bool operator==(const EventTypeItem&) const = default;

    EventType typed() && { return std::move(*this).named(std::move(name)); }
};

// The body of a batch request of the events API.
struct EventTypeBatch {
    std::vector<EventTypeItem> events;
    bool operator==(const EventTypeBatch&) const = default;
};

// Compares values as the system's canonical JSON does: 1 and 1.0 differ.
bool same_event_type(const EventType& a, const EventType& b);

}  // namespace kelm::release

namespace kelm::core {

template <>
struct RecordInfo<release::EventType> {
    using C = release::EventType;
    static constexpr std::string_view name = "EventType";
    static inline const auto fields = FieldList{field("name", &C::name).required(),
                                                 field("title", &C::title),
                                                 field("description", &C::description).required(),
                                                 field("owner", &C::owner).required(),
                                                 field("object", &C::object),
                                                 field("version", &C::version),
                                                 field("schema", &C::schema).required(),
                                                 field("example", &C::example)};
};

template <>
struct RecordInfo<release::TypeBody> {
    using C = release::TypeBody;
    static constexpr std::string_view name = "TypeBody";
    static inline const auto fields = FieldList{field("title", &C::title),
                                                 field("description", &C::description).required(),
                                                 field("owner", &C::owner).required(),
                                                 field("object", &C::object),
                                                 field("version", &C::version),
                                                 field("schema", &C::schema).required(),
                                                 field("example", &C::example)};
};

// The members of `TypeBody` after the name, as an event type's file lists them.
template <>
struct RecordInfo<release::EventTypeItem> {
    using C = release::EventTypeItem;
    static constexpr std::string_view name = "EventType";
    static inline const auto fields = FieldList{field("name", &C::name).required(),
                                                 field("title", &C::title),
                                                 field("description", &C::description).required(),
                                                 field("owner", &C::owner).required(),
                                                 field("object", &C::object),
                                                 field("version", &C::version),
                                                 field("schema", &C::schema).required(),
                                                 field("example", &C::example)};
};

template <>
struct RecordInfo<release::EventTypeBatch> {
    static constexpr std::string_view name = "EventTypeBatch";
    static inline const auto fields = FieldList{field("events", &release::EventTypeBatch::events).required()};
};

}  // namespace kelm::core
