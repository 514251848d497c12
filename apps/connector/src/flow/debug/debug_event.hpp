// The debug event a watched node's step produces: what the node received,
// passed on, dropped or failed on, masked and bounded in size, as the debug
// panel, the flow WebSocket and the MCP debug tool receive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/record_field.hpp"

namespace kelm::pipeline::debug {

// The phases of a step an event reports.
inline constexpr std::string_view kPhaseIn = "in";
inline constexpr std::string_view kPhaseOut = "out";
inline constexpr std::string_view kPhaseDrop = "drop";
inline constexpr std::string_view kPhaseError = "error";

// Immutable once built; subscribers share one event.
struct DebugEvent {
    std::string node_id;
    // "{source}:{machine id}" of the record.
    std::string key;
    // The failure or drop message, masked.
    std::optional<std::string> error;
    // The record as the node saw it, masked, or the truncation marker.
    nlohmann::json payload;
    // "in", "out", "drop" or "error".
    std::string phase;
    // Milliseconds since the Unix epoch (0 before it).
    std::int64_t ts = 0;
};

using DebugEventPtr = std::shared_ptr<const DebugEvent>;

// Compact JSON text of an event: members in declared order, `error` left
// out when absent.
std::string debug_event_json_text(const DebugEvent& event);

// The event as a JSON value: {ts, node_id, key, phase, payload}, and `error`
// only when it has one.
nlohmann::json debug_sample_to_json(const DebugEvent& event);

}  // namespace kelm::pipeline::debug

namespace kelm::core {

template <>
struct RecordInfo<pipeline::debug::DebugEvent> {
    using R = pipeline::debug::DebugEvent;
    static constexpr std::string_view name = "DebugEvent";
    static inline const auto fields = FieldList{
        field("node_id", &R::node_id), field("key", &R::key),     field("error", &R::error),
        field("payload", &R::payload), field("phase", &R::phase), field("ts", &R::ts),
    };
};

}  // namespace kelm::core
