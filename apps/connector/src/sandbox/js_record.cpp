/*
 * Decides whether a record or context can be built in the engine straight from memory, and writes
 * a context's JSON text for when it cannot. The JSON and typed-record checks share one recursive
 * walk, whose depth limit is the one `build_value` applies, so a value accepted here is not
 * refused there. Nothing is changed or kept between calls.
 */
#include "sandbox/js_record.hpp"

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/machine_record.hpp"
#include "core/text.hpp"

namespace kelm::sandbox {
namespace {

// `depth` counts the containers around `value`, so the outermost value is at 0. Non-finite floats
// pass, because the builder and the JSON text both make them null.
bool builds_at(const nlohmann::json& value, std::size_t depth) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null:
        case T::boolean:
        case T::number_integer:
        case T::number_unsigned:
        case T::number_float: return true;
        case T::string: return core::is_valid_utf8(*value.get_ptr<const std::string*>());
        case T::array:
            // Containers at depths 0 to 511 pass and one at 512 fails, even when empty; a scalar
            // at 512 still passes. This also bounds the recursion.
            if (depth >= js_record_max_depth) return false;
            for (const auto& item : value)
                if (!builds_at(item, depth + 1)) return false;
            return true;
        case T::object:
            if (depth >= js_record_max_depth) return false;
            for (const auto& [key, member] : value.items())
                if (!core::is_valid_utf8(key) || !builds_at(member, depth + 1)) return false;
            return true;
        case T::binary:
        case T::discarded: break;
    }
    return false;
}

}  // namespace

// The view borrows from `record`, which must outlive it unchanged. A held pointer must not be
// null, since `call_transform` dereferences it.
JsRecordView view_of(const JsRecord& record) {
    if (const auto* text = std::get_if<std::string>(&record)) return std::string_view(*text);
    return std::get<std::shared_ptr<const nlohmann::json>>(record).get();
}

bool builds_as_is(const nlohmann::json& value) {
    return builds_at(value, 0);
}

bool record_builds_as_is(const core::CanonicalMachineData& record) {
    using core::is_valid_utf8;
    // The value's fixed words (state, quality, the timestamp's text) are
    // ASCII; its texts and the metadata are the record's own. Metadata
    // values sit two levels down, as in the record's JSON value.
    for (const auto& axis : record.axes)
        if (!is_valid_utf8(axis.name) || !is_valid_utf8(axis.unit)) return false;
    if (!is_valid_utf8(record.machine.id) || (record.machine.name && !is_valid_utf8(*record.machine.name)))
        return false;
    // Starting at 2 leaves a metadata value 510 container levels of its own, at depths 2 to 511.
    for (const auto& [key, value] : record.metadata)
        if (!is_valid_utf8(key) || !builds_at(value, 2)) return false;
    if (!is_valid_utf8(record.source)) return false;
    if (record.status.alarm_code && !is_valid_utf8(*record.status.alarm_code)) return false;
    if (record.status.alarm_message && !is_valid_utf8(*record.status.alarm_message)) return false;
    for (const auto& [key, quality] : record.value_quality)
        if (!is_valid_utf8(key)) return false;
    return true;
}

bool builds_as_is(const ScriptContext& context) {
    return core::is_valid_utf8(context.machine_id) && core::is_valid_utf8(context.source) &&
           core::is_valid_utf8(context.timestamp);
}

// The keys go out in the order `build_context` defines them, since a script can observe key order.
std::string context_text(const ScriptContext& context) {
    std::string out;
    core::JsonWriter w(out);
    w.begin_object();
    w.key("machineId");
    w.string(context.machine_id);
    w.key("source");
    w.string(context.source);
    w.key("timestamp");
    w.string(context.timestamp);
    w.end_object();
    return out;
}

}  // namespace kelm::sandbox
