// The record a transform call hands its script: JSON text, or a value held
// in memory, which the engine builds as it stands instead of the caller
// writing it as text for the engine to parse again.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace kelm::core {
struct CanonicalMachineData;
}

namespace kelm::sandbox {

// For a call answered before it returns: the record's text, its value, or
// a typed machine record, built as `core::record_to_json_value` of it.
using JsRecordView = std::variant<std::string_view, const nlohmann::json*, const core::CanonicalMachineData*>;
// For a call answered later, on another thread: the value is only read.
using JsRecord = std::variant<std::string, std::shared_ptr<const nlohmann::json>>;

// The script's second argument for a flow record: where it came from and
// when. The engine builds it without text when its three strings are UTF-8.
struct ScriptContext {
    std::string_view machine_id;
    std::string_view source;
    // RFC 3339, UTC.
    std::string_view timestamp;
};
// The context as JSON text, or as its members.
using JsContextView = std::variant<std::string_view, ScriptContext>;

// The context's JSON text: {"machineId", "source", "timestamp"}, in the
// order a JSON value sorts them.
std::string context_text(const ScriptContext& context);

// How deep the engine builds a value; a deeper one goes as text.
inline constexpr std::size_t js_record_max_depth = 512;

JsRecordView view_of(const JsRecord& record);

// Whether the engine builds from `value` exactly what it would parse from
// the value's JSON text: every string and key UTF-8, nothing without a
// JSON form, nesting within the builder's depth. Otherwise hand the text,
// whose writing and parsing decide what such a value becomes.
bool builds_as_is(const nlohmann::json& value);
// The same for a typed machine record, as its JSON value.
bool record_builds_as_is(const core::CanonicalMachineData& record);
// The same for a context: its three strings UTF-8.
bool builds_as_is(const ScriptContext& context);

}  // namespace kelm::sandbox
