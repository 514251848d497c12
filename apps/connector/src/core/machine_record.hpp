// The canonical machine record: the one shape every machine source produces
// and every sink, script and flow node reads. Types, their JSON text and JSON
// value forms, the reading of any JSON value as a record, and the records
// adapters build for failed reads and mapped readings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/instant.hpp"

namespace kelm::core {

class ValueSource;

// Run state of a machine, in declared order (the order reading errors list).
enum class RunState : std::uint8_t { running, idle, alarm, offline, unknown };

// How far a value can be trusted, best first.
enum class DataQuality : std::uint8_t { good, uncertain, bad };

std::string_view run_state_as_str(RunState state);
// Exactly one of the five words (case-sensitive, no trimming), else the
// error "invalid value".
Result<RunState> run_state_parse(std::string_view text);
// A decoded word of a record's `state`: its value, or
// "unknown variant `w`, expected one of `running`, ...".
Result<RunState> run_state_from_word(std::string_view word);

std::string_view data_quality_as_str(DataQuality quality);
// The worse of the two (bad is worst).
inline DataQuality worst_quality(DataQuality a, DataQuality b) {
    return a > b ? a : b;
}

struct MachineRef {
    std::string id;  // at least one character
    std::optional<std::string> name;
    bool operator==(const MachineRef&) const = default;
};

struct TelemetryStatus {
    std::optional<std::string> alarm_code;
    std::optional<std::string> alarm_message;
    RunState state = RunState::unknown;
    bool operator==(const TelemetryStatus&) const = default;
};

struct TelemetrySpindle {
    std::optional<double> load;
    double speed = 0.0;
    bool operator==(const TelemetrySpindle&) const = default;
};

struct TelemetryAxesItem {
    std::string name;
    double position = 0.0;
    std::string unit;
    bool operator==(const TelemetryAxesItem&) const = default;
};

// Free-form values of a record, ordered by key bytes.
using RecordMetadata = std::map<std::string, nlohmann::json>;
// Quality of single values by field path ("spindle.speed", "axis.X.position").
using ValueQualityMap = std::map<std::string, DataQuality>;

struct CanonicalMachineData {
    std::vector<TelemetryAxesItem> axes;
    MachineRef machine;
    RecordMetadata metadata;
    std::optional<DataQuality> quality;
    std::string source;
    std::optional<TelemetrySpindle> spindle;
    TelemetryStatus status;
    Instant timestamp;
    ValueQualityMap value_quality;

    // Out of line so that users of the record need not see the JSON value
    // type in full.
    CanonicalMachineData();
    ~CanonicalMachineData();
    CanonicalMachineData(const CanonicalMachineData&);
    CanonicalMachineData(CanonicalMachineData&&) noexcept;
    CanonicalMachineData& operator=(const CanonicalMachineData&);
    CanonicalMachineData& operator=(CanonicalMachineData&&) noexcept;

    // Field by field; metadata values compare as the service's JSON equality
    // (1 and 1.0 differ), floats by value (a NaN equals nothing).
    bool operator==(const CanonicalMachineData& other) const;

    // A record from an in-memory JSON value (left as it is, or consumed).
    // Messages carry no position.
    static Result<CanonicalMachineData> deserialize_value(const nlohmann::json& value);
    static Result<CanonicalMachineData> deserialize_value_owned(nlohmann::json&& value);
    // The same read of the value with its top-level keys beginning with "_"
    // left out (`deserialize_value` of `strip_reserved_keys`), the view every
    // flow step takes of a record.
    static Result<CanonicalMachineData> deserialize_unreserved(const nlohmann::json& value);
    // An optional record nested in a larger JSON text, read at the cursor:
    // null gives none. Errors carry the position and the path of the value.
    static Result<std::optional<CanonicalMachineData>> deserialize_json_str(ValueSource& src);
    // Any JSON value: the canonical shape first, then the flat parameter
    // shape; top-level keys beginning with "_" are ignored. The one error is
    // "value is not valid CanonicalMachineData: " + the canonical reason.
    static Result<CanonicalMachineData> from_value(const nlohmann::json& value);
    // The rest of `from_value` once the canonical read of the value (its
    // "_" keys left out) has failed with `canonical`: the flat parameter
    // shape, or the same one error.
    static Result<CanonicalMachineData> from_flat_value(const nlohmann::json& value, const Error& canonical);
};

// Compact JSON text of the record, written in one pass.
Result<std::string> encode_record_json(const CanonicalMachineData& record);
// The same text appended to `out` (batch bodies, one record after another).
Result<void> append_record_json(std::string& out, const CanonicalMachineData& record);
// Reads the service's own stored text back. Messages end with
// " at line L column C". Where the writer put null for a NaN or infinite
// float (axis position, spindle speed and load), the value reads as NaN so
// that the stored record is not lost.
Result<CanonicalMachineData> decode_record_json(std::string_view bytes);
// The record as an in-memory JSON value: the same members and omissions as
// its text; NaN and infinite floats become null.
nlohmann::json record_to_json_value(const CanonicalMachineData& record);
// The same, moving the record's texts and metadata into the value.
nlohmann::json record_to_json_value(CanonicalMachineData&& record);

// A copy of an object without its top-level keys that begin with "_", or
// none when the value is no object or has no such key (read it as it is).
std::optional<nlohmann::json> strip_reserved_keys(const nlohmann::json& value);

// ---- Records built by adapters ----

// The id, or "unknown" when it is empty.
std::string machine_id_or_unknown(std::string_view machine_id);

// The record of a failed read: state offline, quality bad, the message under
// metadata "error", stamped with the current time.
CanonicalMachineData offline_record(std::string_view source, std::string_view machine_id,
                                    std::optional<std::string> machine_name, std::string_view message);

// What one mapped numeric reading changes in a record; at most one is set.
struct MappedReading {
    std::optional<double> spindle_speed;
    std::optional<TelemetryAxesItem> axis;
    std::optional<RunState> state;
    bool operator==(const MappedReading&) const = default;
};

// `target` is the item's mapping word: "spindleSpeed", "position" or "state"
// (exact); anything else maps to nothing.
MappedReading apply_mapped_value(std::string_view target, double reading, std::string_view item_name,
                                 std::optional<std::string_view> axis_name);

}  // namespace kelm::core
