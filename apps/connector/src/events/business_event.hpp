// The business-event envelope: one JSON object that wraps a business object
// (`data`) with its id, catalogue type, producing system, business time and
// optional subject and correlation ids. Pure functions, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "core/record.hpp"
#include "privacy/masking.hpp"

namespace kelm::events {

struct BusinessEvent {
    std::string event_id;
    std::string type;
    std::string source;
    core::Instant occurred_at;
    std::optional<std::string> subject;
    std::optional<std::string> correlation_id;
    nlohmann::json data;
    bool operator==(const BusinessEvent&) const = default;

    // Keys in byte order; `subject` and `correlation_id` only when present;
    // `occurred_at` as "YYYY-MM-DDTHH:MM:SS.mmmZ" (sub-millisecond digits cut).
    nlohmann::json to_json() const;
};

// The envelope read back from JSON: the field rules are not applied here,
// `validate_event_envelope` does that.
Result<BusinessEvent> read_business_event(const nlohmann::json& value);

// The members "event_id", "type", "occurred_at" and "data", whatever their
// values; "source" is not looked at.
using privacy::is_event_envelope;

// The message of the first rule the event breaks, in the order event_id,
// type, source, data.
Result<void> validate_event_envelope(const BusinessEvent& event);

// A random version-4 UUID from the operating system's random source,
// 36 characters, lower-case hexadecimal.
std::string new_event_id();

// The JSON Schema (draft 2020-12) of the envelope.
nlohmann::json event_envelope_schema();

// A field inside an event's data: member names and "every item" steps.
using PathSegment = privacy::SensitiveStep;
using FieldPath = privacy::SensitivePath;

// Names joined by ".", array items as "[]" with no dot: "lines[].sku".
std::string join_field_path(const FieldPath& path);

// Whether an envelope can hold the time: it is written and read back with a
// four-digit year (0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z).
bool envelope_can_hold(const core::Instant& t);
// An RFC 3339 date-time with an offset, converted to UTC, that an envelope
// can hold: one whose offset takes it past a year's edge
// (9999-12-31T23:59:59-01:00) is refused as well.
Result<core::Instant> read_event_time(core::ValueSource& src);
void write_event_time(core::JsonWriter& w, const core::Instant& t);

}  // namespace kelm::events

namespace kelm::core {

// Other keys are ignored; a repeated key is refused.
template <>
struct RecordInfo<events::BusinessEvent> {
    using R = events::BusinessEvent;
    static constexpr std::string_view name = "BusinessEvent";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{
        field("event_id", &R::event_id).required(),
        field("type", &R::type).required(),
        field("source", &R::source).required(),
        field("occurred_at", &R::occurred_at)
            .required()
            .reader(events::read_event_time)
            .writer(events::write_event_time),
        field("subject", &R::subject),
        field("correlation_id", &R::correlation_id),
        field("data", &R::data).required(),
    };
};

extern template Result<events::BusinessEvent> read_value<events::BusinessEvent>(ValueSource&, NullPolicy);
extern template void write_value<events::BusinessEvent>(JsonWriter&, const events::BusinessEvent&);

}  // namespace kelm::core
