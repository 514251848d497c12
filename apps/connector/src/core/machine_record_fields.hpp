// Field declarations of the canonical machine record and its parts for the
// typed-record layer. Include this to read or write a record (or a document
// that embeds one) through read<T>/write<T>.
#pragma once

#include <array>
#include <string_view>

#include "core/machine_record.hpp"
#include "core/record_field.hpp"

namespace kelm::core {

// The record's timestamp: an RFC 3339 string read leniently, written as
// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z".
Result<Instant> read_record_timestamp(ValueSource& src);
void write_record_timestamp(JsonWriter& w, const Instant& t);

template <>
struct EnumInfo<RunState> {
    static constexpr std::string_view name = "RunState";
    // The words stand in the enum's declared order, which is the order reading errors list them
    // in. The array's size is deduced from the entries, so a new state that is not added here
    // still compiles.
    static constexpr std::array words = {word(RunState::running, "running"), word(RunState::idle, "idle"),
                                         word(RunState::alarm, "alarm"), word(RunState::offline, "offline"),
                                         word(RunState::unknown, "unknown")};
};

template <>
struct EnumInfo<DataQuality> {
    static constexpr std::string_view name = "DataQuality";
    // Each word is tied to its enumerator by name, not by position. The enumerators' own order
    // matters elsewhere: worst_quality compares them and takes the greater as the worse.
    static constexpr std::array words = {word(DataQuality::good, "good"), word(DataQuality::uncertain, "uncertain"),
                                         word(DataQuality::bad, "bad")};
};

template <>
struct RecordInfo<MachineRef> {
    static constexpr std::string_view name = "MachineRef";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    // The non-empty reader is what holds the id to at least one character when a record is read;
    // the struct itself accepts an empty string. The name is optional by its type and is not
    // marked required.
    static inline const auto fields = FieldList{
        field("id", &MachineRef::id).required().reader(read_non_empty_string),
        field("name", &MachineRef::name),
    };
};

template <>
struct RecordInfo<TelemetryStatus> {
    static constexpr std::string_view name = "TelemetryStatus";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    // The state is required although the struct starts it as unknown: a status without a state is
    // an error, not a machine in state unknown.
    static inline const auto fields = FieldList{
        field("alarmCode", &TelemetryStatus::alarm_code),
        field("alarmMessage", &TelemetryStatus::alarm_message),
        field("state", &TelemetryStatus::state).required(),
    };
};

template <>
struct RecordInfo<TelemetrySpindle> {
    static constexpr std::string_view name = "TelemetrySpindle";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    // A spindle may come without a load but not without a speed, so the struct's 0.0 never stands
    // in for a speed that was left out.
    static inline const auto fields = FieldList{
        field("load", &TelemetrySpindle::load),
        field("speed", &TelemetrySpindle::speed).required(),
    };
};

template <>
struct RecordInfo<TelemetryAxesItem> {
    static constexpr std::string_view name = "TelemetryAxesItem";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    // All three are required, so an axis is read whole or refused.
    static inline const auto fields = FieldList{
        field("name", &TelemetryAxesItem::name).required(),
        field("position", &TelemetryAxesItem::position).required(),
        field("unit", &TelemetryAxesItem::unit).required(),
    };
};

// The fields stand in byte order of their JSON names, as in the parts above, which is also the
// order JsonWriter::value gives object members; a new field belongs in its sorted place. Empty
// axes, metadata and valueQuality are left out of the text instead of being written as [] or {}.
// The timestamp names its own reader and writer, and the two must stay a pair so that a written
// record reads back.
template <>
struct RecordInfo<CanonicalMachineData> {
    static constexpr std::string_view name = "Telemetry";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("axes", &CanonicalMachineData::axes).skip_empty(),
        field("machine", &CanonicalMachineData::machine).required(),
        field("metadata", &CanonicalMachineData::metadata).skip_empty(),
        field("quality", &CanonicalMachineData::quality),
        field("source", &CanonicalMachineData::source).required(),
        field("spindle", &CanonicalMachineData::spindle),
        field("status", &CanonicalMachineData::status).required(),
        field("timestamp", &CanonicalMachineData::timestamp)
            .required()
            .reader(read_record_timestamp)
            .writer(write_record_timestamp),
        field("valueQuality", &CanonicalMachineData::value_quality).skip_empty(),
    };
};

}  // namespace kelm::core
