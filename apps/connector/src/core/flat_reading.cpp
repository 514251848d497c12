// Reading the flat parameter shape and turning it into a canonical record;
// CanonicalMachineData::from_value, which tries the canonical shape first.
#include "core/flat_reading.hpp"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_value_source.hpp"
#include "core/machine_record_fields.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace kelm::core {

// The alternatives stand in the order of the variant's types. JSON null, arrays and objects match
// none of them, so such a value fails the whole record.
template <>
struct ChoiceInfo<TelemetryV2ParametersItemValue> {
    static constexpr std::string_view name = "TelemetryV2ParametersItemValue";
    static inline const auto alternatives =
        std::tuple{alternative<bool>(), alternative<double>(), alternative<std::string>()};
};

// The order of the fields is also the order of the array form: ["p", null, null, "u", 1] is name,
// quality, timestamp, unit, value. Moving a field changes what such arrays mean.
template <>
struct RecordInfo<TelemetryV2ParametersItem> {
    static constexpr std::string_view name = "TelemetryV2ParametersItem";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    static constexpr bool array_form_complete = true;
    static inline const auto fields = FieldList{
        field("name", &TelemetryV2ParametersItem::name).required().reader(read_non_empty_string),
        field("quality", &TelemetryV2ParametersItem::quality),
        field("timestamp", &TelemetryV2ParametersItem::timestamp)
            .reader(read_record_timestamp)
            .writer(write_record_timestamp),
        field("unit", &TelemetryV2ParametersItem::unit).required(),
        field("value", &TelemetryV2ParametersItem::value).required(),
    };
};

// Array positions follow this list as well, six in all. Metadata may be left out of an object, but
// a null there is refused, unlike for the optional backfill.
template <>
struct RecordInfo<TelemetryV2> {
    static constexpr std::string_view name = "TelemetryV2";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    static constexpr bool array_form_complete = true;
    static inline const auto fields = FieldList{
        field("asset", &TelemetryV2::asset).required(),
        field("backfill", &TelemetryV2::backfill),
        field("metadata", &TelemetryV2::metadata),
        field("parameters", &TelemetryV2::parameters).required(),
        field("source", &TelemetryV2::source).required(),
        field("timestamp", &TelemetryV2::timestamp)
            .required()
            .reader(read_record_timestamp)
            .writer(write_record_timestamp),
    };
};

// Defaulted here rather than in the header, so files that use the type call these definitions
// instead of generating their own.
TelemetryV2::TelemetryV2() = default;
TelemetryV2::~TelemetryV2() = default;
TelemetryV2::TelemetryV2(const TelemetryV2&) = default;
TelemetryV2::TelemetryV2(TelemetryV2&&) noexcept = default;
TelemetryV2& TelemetryV2::operator=(const TelemetryV2&) = default;
TelemetryV2& TelemetryV2::operator=(TelemetryV2&&) noexcept = default;

// Reads the value as given; from_flat_value takes the reserved keys out beforehand.
Result<TelemetryV2> read_telemetry_v2(const nlohmann::json& value) {
    return read_json_value<TelemetryV2>(value);
}

std::vector<std::pair<std::string, DataQuality>> parameter_qualities(
    const std::vector<TelemetryV2ParametersItem>& parameters) {
    std::vector<std::pair<std::string, DataQuality>> out;
    // A name that occurs twice yields two pairs; telemetry_v2_to_record relies on their order when
    // it lets the later one win.
    for (const auto& p : parameters) {
        if (!p.quality) continue;
        const std::string word = ascii_lower(trim_unicode(*p.quality));
        if (word == "good")
            out.emplace_back(p.name, DataQuality::good);
        else if (word == "uncertain" || word == "unknown")
            out.emplace_back(p.name, DataQuality::uncertain);
        else if (word == "bad")
            out.emplace_back(p.name, DataQuality::bad);
    }
    return out;
}

namespace {

constexpr std::string_view kAxisPrefix = "axis.";
constexpr std::string_view kAxisSuffix = ".position";

// The axis name of "axis.<name>.position", or none.
std::optional<std::string_view> axis_name_of(std::string_view name) {
    // Keeps prefix and suffix from sharing a dot. "axis.position" has 13 characters and passes
    // both tests below, but 5 + 9 needs 14; the length computed for it would wrap around and give
    // the name "position".
    if (name.size() < kAxisPrefix.size() + kAxisSuffix.size()) return std::nullopt;
    if (!name.starts_with(kAxisPrefix) || !name.ends_with(kAxisSuffix)) return std::nullopt;
    // The name may be empty ("axis..position") or hold dots itself ("axis.a.b.position" gives
    // "a.b").
    return name.substr(kAxisPrefix.size(), name.size() - kAxisPrefix.size() - kAxisSuffix.size());
}

// Absent optional members are left out rather than written as null. The value keeps the kind it
// was read as, so an input of 1500 is stored as the floating-point 1500.0.
nlohmann::json unmapped_entry(const TelemetryV2ParametersItem& p) {
    nlohmann::json entry = nlohmann::json::object();
    entry["name"] = p.name;
    if (p.quality) entry["quality"] = *p.quality;
    if (p.timestamp) entry["timestamp"] = format_rfc3339(*p.timestamp);
    entry["unit"] = p.unit;
    std::visit([&](const auto& v) { entry["value"] = v; }, p.value);
    return entry;
}

// Called only once a number is at hand, so a spindle parameter of the wrong kind does not create
// an empty spindle.
TelemetrySpindle& spindle_of(CanonicalMachineData& record) {
    if (!record.spindle) record.spindle = TelemetrySpindle{};
    return *record.spindle;
}

}  // namespace

CanonicalMachineData telemetry_v2_to_record(TelemetryV2 v2) {
    CanonicalMachineData record;
    record.source = std::move(v2.source);
    record.timestamp = v2.timestamp;
    record.machine = std::move(v2.asset);
    // Stands unless a "status.state" parameter below supplies a recognised word.
    record.status.state = RunState::offline;

    const auto qualities = parameter_qualities(v2.parameters);

    // Points into v2.parameters, which must therefore be neither changed nor moved from until the
    // end of the function.
    std::vector<const TelemetryV2ParametersItem*> unmapped;
    for (const auto& p : v2.parameters) {
        const auto* text = std::get_if<std::string>(&p.value);
        const auto* number = std::get_if<double>(&p.value);
        if (auto axis = axis_name_of(p.name)) {
            // Repeated axis names each add an entry, whereas for the other mapped names the last
            // usable value wins.
            if (number)
                record.axes.push_back(TelemetryAxesItem{std::string(*axis), *number, p.unit});
            else
                unmapped.push_back(&p);
        } else if (p.name == "status.state") {
            // An unrecognised text resets the state to offline even after a good one, while a
            // value that is not text leaves the earlier state alone.
            if (text) record.status.state = run_state_parse(*text).value_or(RunState::offline);
        } else if (p.name == "status.alarmCode") {
            // In this and the other non-axis branches a value of the wrong kind is dropped: the
            // name has matched, so it does not reach the unmapped list.
            if (text) record.status.alarm_code = *text;
        } else if (p.name == "status.alarmMessage") {
            if (text) record.status.alarm_message = *text;
        } else if (p.name == "spindle.speed") {
            if (number) spindle_of(record).speed = *number;
        } else if (p.name == "spindle.load") {
            if (number) spindle_of(record).load = *number;
        } else {
            unmapped.push_back(&p);
        }
    }

    record.metadata = std::move(v2.metadata);
    // Must follow the move above, which would overwrite the key. The comparison is false for an
    // absent backfill too, so only an explicit true replaces a "backfill" key from the input.
    if (v2.backfill == true) record.metadata.insert_or_assign("backfill", true);
    if (!unmapped.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto* p : unmapped) list.push_back(unmapped_entry(*p));
        record.metadata.insert_or_assign("parameters", std::move(list));
    }

    // The worst quality is taken over all parameters, including unmapped ones and those whose
    // value was dropped.
    for (const auto& [name, q] : qualities) record.quality = record.quality ? worst_quality(*record.quality, q) : q;
    std::set<std::string_view> unmapped_names;
    for (const auto* p : unmapped) unmapped_names.insert(p->name);
    for (const auto& [name, q] : qualities) {
        // Only deviations from the record's quality are listed: with speed good and load bad the
        // record is bad and just speed gets an entry. Unmapped parameters carry their quality text
        // in their metadata entry instead.
        if (q == record.quality || unmapped_names.contains(name)) continue;
        record.value_quality.insert_or_assign(name, q);
    }
    return record;
}

namespace {

// The flat parameter shape of a value whose "_" keys are already left out.
Result<CanonicalMachineData> read_flat(const nlohmann::json& input, const Error& canonical) {
    auto v2 = read_telemetry_v2(input);
    // The flat reader's own error is discarded; the message gives the reason the canonical shape
    // failed.
    if (!v2) return fail("value is not valid CanonicalMachineData: " + canonical.message);
    return telemetry_v2_to_record(std::move(*v2));
}

}  // namespace

Result<CanonicalMachineData> CanonicalMachineData::from_value(const nlohmann::json& value) {
    auto canonical = deserialize_unreserved(value);
    if (canonical) return canonical;
    return from_flat_value(value, canonical.error());
}

Result<CanonicalMachineData> CanonicalMachineData::from_flat_value(const nlohmann::json& value,
                                                                  const Error& canonical) {
    // Empty when there was nothing to strip, in which case the caller's value is read directly
    // without a copy.
    const auto stripped = strip_reserved_keys(value);
    return read_flat(stripped ? *stripped : value, canonical);
}

}  // namespace kelm::core
