// Settings of an event node, which wraps a record into a business-event
// envelope of one catalogue event type. The five identifying fields are
// `${path}` templates kept as written; they, the event type name and the
// `data_from` path are checked and parsed when the flow is validated.
#pragma once

#include <optional>
#include <string>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::nodes::event {

// A template that is absent, empty or only blanks gives its default.
struct EventNodeSpec {
    std::string id;
    std::string event_type;
    std::optional<std::string> source;          // default: "<frame source>:<machine id>"
    std::optional<std::string> event_id;        // default: a fresh random id
    std::optional<std::string> occurred_at;     // default: the frame's receive time
    std::optional<std::string> subject;         // default: none
    std::optional<std::string> correlation_id;  // default: none
    // Dot path of the object that becomes `data`; absent: the record
    // without its top-level "_" keys.
    std::optional<std::string> data_from;
    bool operator==(const EventNodeSpec&) const = default;
};

}  // namespace kelm::pipeline::nodes::event

namespace kelm::core {

// Other members of the node object (its `type` among them) pass unread.
template <>
struct RecordInfo<pipeline::nodes::event::EventNodeSpec> {
    using R = pipeline::nodes::event::EventNodeSpec;
    static constexpr std::string_view name = "EventNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("event_type", &R::event_type).required(),
        field("source", &R::source),
        field("event_id", &R::event_id),
        field("occurred_at", &R::occurred_at),
        field("subject", &R::subject),
        field("correlation_id", &R::correlation_id),
        field("data_from", &R::data_from),
    };
};

extern template Result<pipeline::nodes::event::EventNodeSpec> read_value<pipeline::nodes::event::EventNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::event::EventNodeSpec>(JsonWriter&,
                                                                        const pipeline::nodes::event::EventNodeSpec&);

}  // namespace kelm::core
