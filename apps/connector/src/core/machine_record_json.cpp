// JSON forms of the canonical machine record: the one-pass text writer, the
// streaming text reader, the JSON value readers and the JSON value builder,
// all derived from the field declarations in machine_record_fields.hpp.
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/json_value.hpp"
#include "core/json_value_source.hpp"
#include "core/json_writer.hpp"
#include "core/machine_record.hpp"
#include "core/machine_record_fields.hpp"
#include "core/machine_record_plain_read.hpp"
#include "core/record.hpp"

namespace kelm::core {

// Scans the same word table that the two parsers below search, so writing and reading a state
// cannot drift apart when a word is added or changed there.
std::string_view run_state_as_str(RunState state) {
    for (const auto& w : EnumInfo<RunState>::words)
        if (w.value == state) return w.text;
    // Reached only by a value with no entry in the table, for instance one cast from an integer,
    // so the caller still gets a printable word.
    return "unknown";
}

// The whole word must match, case included: `Running` does not read as `running`. The error is a
// fixed text that does not name the refused word.
Result<RunState> run_state_parse(std::string_view text) {
    for (const auto& w : EnumInfo<RunState>::words)
        if (w.text == text) return w.value;
    return fail("invalid value");
}

// Same search as `run_state_parse`, but the error names the refused word and lists the accepted
// ones, taken from the table.
Result<RunState> run_state_from_word(std::string_view word) {
    for (const auto& w : EnumInfo<RunState>::words)
        if (w.text == word) return w.value;
    return fail(record_detail::unknown_variant(word, record_detail::enum_words<RunState>()));
}

std::string_view data_quality_as_str(DataQuality quality) {
    for (const auto& w : EnumInfo<DataQuality>::words)
        if (w.value == quality) return w.text;
    // A value the table lacks is written as `bad`, so it cannot pass for a good reading.
    return "bad";
}

// Defaulted here, where nlohmann's full header is included, because copying or destroying the
// metadata needs the complete JSON type.
CanonicalMachineData::CanonicalMachineData() = default;
CanonicalMachineData::~CanonicalMachineData() = default;
CanonicalMachineData::CanonicalMachineData(const CanonicalMachineData&) = default;
CanonicalMachineData::CanonicalMachineData(CanonicalMachineData&&) noexcept = default;
CanonicalMachineData& CanonicalMachineData::operator=(const CanonicalMachineData&) = default;
CanonicalMachineData& CanonicalMachineData::operator=(CanonicalMachineData&&) noexcept = default;

// Metadata values are compared with `json_equal` rather than their own operator. Both maps are in
// key order, so walking them side by side pairs equal keys without a lookup.
bool CanonicalMachineData::operator==(const CanonicalMachineData& other) const {
    // The loop below tests only the end of this record's map; with a shorter map on the other
    // side, `b` would run past its end.
    if (metadata.size() != other.metadata.size()) return false;
    for (auto a = metadata.begin(), b = other.metadata.begin(); a != metadata.end(); ++a, ++b)
        if (a->first != b->first || !json_equal(a->second, b->second)) return false;
    return axes == other.axes && machine == other.machine && quality == other.quality && source == other.source &&
           spindle == other.spindle && status == other.status && timestamp == other.timestamp &&
           value_quality == other.value_quality;
}

// Failures go through `src.error`, so that a text source can add its position to the message. The
// range check matters after an offset is applied: `9999-12-31T23:59:59-23:59` parses, but is an
// instant in year 10000 in UTC.
Result<Instant> read_record_timestamp(ValueSource& src) {
    auto text = src.read_string("an RFC 3339 formatted date and time string");
    if (!text) return fail(std::move(text.error()));
    auto t = parse_rfc3339_lenient(*text);
    if (!t) return fail(src.error(std::move(t.error().message)));
    // A record is written back by its readers' writer: an instant its form
    // cannot hold would be read, and refused, only by the next one.
    if (!within_written_years(*t)) return fail(src.error("input is out of range"));
    return *t;
}

void write_record_timestamp(JsonWriter& w, const Instant& t) {
    w.string(format_rfc3339(t));
}

Result<void> append_record_json(std::string& out, const CanonicalMachineData& record) {
    JsonWriter w(out);
    write(w, record);
    return {};
}

Result<std::string> encode_record_json(const CanonicalMachineData& record) {
    std::string out;
    out.reserve(256);
    if (auto r = append_record_json(out, record); !r) return fail(std::move(r.error()));
    return out;
}

// Reads the text in one pass and falls back to a parsed value only when the refusal was about
// nesting; any other error is returned as it stands.
Result<CanonicalMachineData> decode_record_json(std::string_view bytes) {
    JsonTextSource src(bytes);
    src.set_null_float_as_nan(true);
    auto record = read<CanonicalMachineData>(src);
    if (!record && is_nesting_refusal(record.error())) {
        // A stored record deeper than outside JSON may be (one from XML):
        // read from the value instead of the text.
        auto value = parse_stored_json_text(bytes);
        if (!value) return fail(std::move(value.error()));
        JsonValueSource deep(*value);
        // The setting belongs to the source, so the second one needs it as well; without it a null
        // position in a deep record would be refused.
        deep.set_null_float_as_nan(true);
        return read<CanonicalMachineData>(deep);
    }
    if (!record) return record;
    // Reading stops at the end of the record. This call is what refuses text after it, such as a
    // second object.
    if (auto r = src.finish(); !r) return fail(std::move(r.error()));
    return record;
}

// The plain reader gives no reason when it declines, so each error a caller sees comes from the
// general reader, which starts again from the whole value.
Result<CanonicalMachineData> CanonicalMachineData::deserialize_value(const nlohmann::json& value) {
    if (auto plain = read_plain_record_value(value, false)) return std::move(*plain);
    JsonValueSource src(value);
    return read<CanonicalMachineData>(src);
}

Result<CanonicalMachineData> CanonicalMachineData::deserialize_value_owned(nlohmann::json&& value) {
    // The plain reader takes the value by const reference, so it is still whole when moved into
    // the owning source below.
    if (auto plain = read_plain_record_value(value, false)) return std::move(*plain);
    auto src = JsonValueSource::owning(std::move(value));
    return read<CanonicalMachineData>(*src);
}

Result<CanonicalMachineData> CanonicalMachineData::deserialize_unreserved(const nlohmann::json& value) {
    if (auto plain = read_plain_record_value(value, true)) return std::move(*plain);
    // Must outlive `src`, which reads from it. It is empty when there was nothing to strip, and
    // then the caller's value is read without a copy.
    const auto stripped = strip_reserved_keys(value);
    JsonValueSource src(stripped ? *stripped : value);
    return read<CanonicalMachineData>(src);
}

// For a record inside a larger text: null gives an empty optional, null floats in the record are
// refused, and what follows the record is left to the caller.
Result<std::optional<CanonicalMachineData>> CanonicalMachineData::deserialize_json_str(ValueSource& src) {
    return read_value<std::optional<CanonicalMachineData>>(src, NullPolicy::strict);
}

namespace {

// JSON has no NaN or infinity, so both become null. `decode_record_json` reads that null as NaN,
// so an infinity does not come back as itself.
nlohmann::json float_value(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

using JsonObject = nlohmann::json::object_t;

// A member's value, moved out of a record the caller gives up, else copied.
template <bool Owned, class T>
decltype(auto) member_value(T& v) {
    // Either branch returns a reference, and nothing is moved or copied until the JSON value is
    // constructed from it.
    if constexpr (Owned)
        return std::move(v);
    else
        return static_cast<const T&>(v);
}

// Members go in one at a time: an initializer list of nlohmann's builds a
// temporary array for every member and copies it into the object, several
// allocations a member on every DSL transform and polled record.
template <bool Owned, class Record>
nlohmann::json build_record_value(Record& record) {
    nlohmann::json out(nlohmann::json::value_t::object);
    JsonObject& members = *out.get_ptr<JsonObject*>();
    // Empty axes, metadata and value qualities are left out altogether; absent members read back
    // as empty containers.
    if (!record.axes.empty()) {
        nlohmann::json axes(nlohmann::json::value_t::array);
        auto& items = *axes.get_ptr<nlohmann::json::array_t*>();
        items.reserve(record.axes.size());
        for (auto& a : record.axes) {
            JsonObject& item = *items.emplace_back(nlohmann::json::value_t::object).template get_ptr<JsonObject*>();
            item.emplace("name", member_value<Owned>(a.name));
            item.emplace("position", float_value(a.position));
            item.emplace("unit", member_value<Owned>(a.unit));
        }
        members.emplace("axes", std::move(axes));
    }
    nlohmann::json machine(nlohmann::json::value_t::object);
    JsonObject& machine_members = *machine.get_ptr<JsonObject*>();
    machine_members.emplace("id", member_value<Owned>(record.machine.id));
    // An absent optional leaves its key out instead of writing null, here and for the alarm texts
    // and the load.
    if (record.machine.name) machine_members.emplace("name", member_value<Owned>(*record.machine.name));
    members.emplace("machine", std::move(machine));
    if (!record.metadata.empty()) {
        nlohmann::json metadata(nlohmann::json::value_t::object);
        JsonObject& entries = *metadata.get_ptr<JsonObject*>();
        // Both maps keep their keys in the same order: each entry goes last.
        for (auto& [k, v] : record.metadata) entries.emplace_hint(entries.end(), k, member_value<Owned>(v));
        members.emplace("metadata", std::move(metadata));
    }
    if (record.quality) members.emplace("quality", data_quality_as_str(*record.quality));
    members.emplace("source", member_value<Owned>(record.source));
    if (record.spindle) {
        nlohmann::json spindle(nlohmann::json::value_t::object);
        JsonObject& spindle_members = *spindle.get_ptr<JsonObject*>();
        spindle_members.emplace("speed", float_value(record.spindle->speed));
        // A missing load has no key, while a NaN load is written as null. The text reader keeps
        // the two apart; the value reader takes null for no load.
        if (record.spindle->load) spindle_members.emplace("load", float_value(*record.spindle->load));
        members.emplace("spindle", std::move(spindle));
    }
    nlohmann::json status(nlohmann::json::value_t::object);
    JsonObject& status_members = *status.get_ptr<JsonObject*>();
    status_members.emplace("state", run_state_as_str(record.status.state));
    if (record.status.alarm_code) status_members.emplace("alarmCode", member_value<Owned>(*record.status.alarm_code));
    if (record.status.alarm_message)
        status_members.emplace("alarmMessage", member_value<Owned>(*record.status.alarm_message));
    members.emplace("status", std::move(status));
    members.emplace("timestamp", format_rfc3339(record.timestamp));
    if (!record.value_quality.empty()) {
        nlohmann::json marks(nlohmann::json::value_t::object);
        JsonObject& entries = *marks.get_ptr<JsonObject*>();
        // Keys are copied even from a record being given up, since map keys are const. The end
        // hint suits keys that arrive in order.
        for (const auto& [k, q] : record.value_quality) entries.emplace_hint(entries.end(), k, data_quality_as_str(q));
        members.emplace("valueQuality", std::move(marks));
    }
    return out;
}

}  // namespace

nlohmann::json record_to_json_value(const CanonicalMachineData& record) {
    return build_record_value<false>(record);
}

// The record's strings and metadata values are moved out, so the caller must not rely on its
// contents afterwards.
nlohmann::json record_to_json_value(CanonicalMachineData&& record) {
    return build_record_value<true>(record);
}

// None means "use the value as it is", both for a non-object and for an object without reserved
// keys. The first pass only looks, so the usual value is not copied. Only top-level keys are
// dropped: `{"_trace":1,"source":"s"}` becomes `{"source":"s"}`.
std::optional<nlohmann::json> strip_reserved_keys(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    bool reserved = false;
    for (const auto& [k, v] : value.items())
        if (!k.empty() && k.front() == '_') {
            reserved = true;
            break;
        }
    if (!reserved) return std::nullopt;
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items())
        if (k.empty() || k.front() != '_') out[k] = v;
    return out;
}

}  // namespace kelm::core
