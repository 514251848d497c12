/*
 * Turns the values read from one endpoint into a single machine record in two steps. The first
 * reduces a wire DataValue to a number, a text or an unsupported mark, keeping its status code and
 * source time. The second pairs such values with the configured nodes by position, fills metadata
 * and mapped machine fields from the usable ones, and lists the nodes with a bad or uncertain
 * status or an unsupported type. The two top bits of the status code decide the quality
 * throughout.
 */
#include "sources/opcua/opcua_record.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opcua/status.hpp>

#include "core/utf8.hpp"
#include "sources/quality_marks.hpp"

namespace kelm::sources::opcua {

namespace ua = ::kelm::opcua;

namespace {

core::DataQuality quality_of(std::uint32_t status) {
    // The bad bit is tested first, so a code with both top bits set counts as bad. 0x80340000
    // gives bad, 0x40920000 uncertain, 0 good.
    if ((status & 0x80000000u) != 0) return core::DataQuality::bad;
    if ((status & 0x40000000u) != 0) return core::DataQuality::uncertain;
    return core::DataQuality::good;
}

std::optional<double> number_of(const ua::Scalar& s) {
    return std::visit(
        [](const auto& x) -> std::optional<double> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                return x ? 1.0 : 0.0;
            } else if constexpr (std::is_arithmetic_v<T>) {
                // Integers of 64 bits lose precision above 2^53, where a double no longer holds
                // each whole number.
                return static_cast<double>(x);
            } else {
                return std::nullopt;
            }
        },
        s);
}

}  // namespace

std::string opcua_status_text(std::uint32_t status) {
    return ua::status_text(ua::StatusCode{status});
}

NodeValue node_value_from(const ua::DataValue& dv) {
    NodeValue out;
    // An absent status reads as 0, which is good quality.
    out.status = dv.status ? dv.status->code : 0;
    // 0 (and anything before 1601) is the wire's "no time", not a date.
    if (dv.source_timestamp && dv.source_timestamp->ticks > 0) {
        const auto at = dv.source_timestamp->unix_time();
        out.source_timestamp = core::Instant{at.seconds, at.nanos};
    }
    // Replaces the default of missing, so the early return below means "answered, but unusable"; a
    // build lists such a node, while it skips a missing one silently.
    out.value = NodeUnsupported{};
    // An array of one element is refused too, as the array flag is tested apart from the count.
    if (!dv.value || dv.value->is_array || dv.value->values.size() != 1) return out;
    const auto& scalar = dv.value->values.front();
    if (const auto* text = std::get_if<ua::UaString>(&scalar)) {
        // A server may hand any bytes as a String; the record's text is UTF-8.
        out.value = core::utf8_lossy(text->str());
    } else if (auto number = number_of(scalar)) {
        out.value = *number;
    }
    return out;
}

// Has to stay in step with the skips in the build loop, or its answer would differ from what is
// counted there.
bool carries_value(const NodeValue& value) {
    return !std::holds_alternative<NodeMissing>(value.value) && !std::holds_alternative<NodeUnsupported>(value.value) &&
           quality_of(value.status) != core::DataQuality::bad;
}

OpcuaBuild build_opcua_record(const OpcuaEndpoint& endpoint, const std::vector<NodeValue>& values,
                              core::Instant build_time) {
    OpcuaBuild out;
    core::CanonicalMachineData record;
    QualityMarks marks;
    bool maps_state = false;
    // Looks at the configured nodes, not the values, so a state node that gave nothing still
    // counts as mapped.
    for (const auto& node : endpoint.nodes) maps_state = maps_state || node.mapping == "state";
    std::optional<core::RunState> state;
    std::optional<core::Instant> newest;

    // Values belong to nodes by index, so they must come in node order; a surplus on either side
    // is ignored.
    for (std::size_t i = 0; i < values.size() && i < endpoint.nodes.size(); ++i) {
        const NodeValue& v = values[i];
        const OpcuaNode& node = endpoint.nodes[i];
        if (std::holds_alternative<NodeMissing>(v.value)) continue;
        const core::DataQuality level = quality_of(v.status);
        // Tested before the type, so a bad node without a usable value is listed once, by its
        // status.
        if (level == core::DataQuality::bad) {
            out.listed.push_back(fmt::format("{}={}", node.alias, opcua_status_text(v.status)));
            continue;
        }
        if (level == core::DataQuality::uncertain) {
            out.listed.push_back(fmt::format("{}={}", node.alias, opcua_status_text(v.status)));
        }
        if (std::holds_alternative<NodeUnsupported>(v.value)) {
            out.listed.push_back(fmt::format("{}=UnsupportedType", node.alias));
            continue;
        }
        ++out.carried;
        // Only carried values compete for the newest time; bad, missing and unsupported ones have
        // already been skipped.
        if (v.source_timestamp && (!newest || *v.source_timestamp > *newest)) newest = v.source_timestamp;
        if (const auto* number = std::get_if<double>(&v.value)) {
            // JSON has no infinity or NaN, so such a number is stored as null; the node still
            // counts as carried.
            record.metadata[node.alias] = std::isfinite(*number) ? nlohmann::json(*number) : nlohmann::json(nullptr);
            const auto mapped =
                node.mapping ? core::apply_mapped_value(
                                   *node.mapping, *number, node.alias,
                                   node.axis_name ? std::optional<std::string_view>(*node.axis_name) : std::nullopt)
                             : core::MappedReading{};
            // With several state or spindle nodes the last one in node order that maps wins, while
            // axes accumulate.
            if (mapped.state) state = mapped.state;
            if (mapped.axis) record.axes.push_back(*mapped.axis);
            if (mapped.spindle_speed)
                record.spindle = core::TelemetrySpindle{.load = std::nullopt, .speed = *mapped.spindle_speed};
            mark_machine_fields(marks, mapped, level);
        } else {
            record.metadata[node.alias] = std::get<std::string>(v.value);
            // A text fills no machine field, so its level only lowers the overall quality.
            marks.overall = marks.overall ? core::worst_quality(*marks.overall, level) : level;
        }
    }
    // Must come before the bad node list goes into metadata, which would make it non-empty. The
    // caller still gets the listed entries.
    if (record.metadata.empty()) return out;

    auto finished = finish_quality(marks);
    record.quality = finished.quality;
    record.value_quality = std::move(finished.value_quality);
    // A configured state that could not be read must not pass as running. Only the state's own
    // quality turns bad; the overall one stays as computed from the carried values.
    if (maps_state && !state) {
        record.status.state = core::RunState::unknown;
        record.value_quality["status.state"] = core::DataQuality::bad;
    } else {
        record.status.state = state.value_or(core::RunState::running);
    }
    if (!out.listed.empty()) record.metadata["opcua_bad_nodes"] = out.listed;
    // A source clock running ahead cannot date the record in the future, and without a source time
    // the build time is used.
    record.timestamp = newest && *newest < build_time ? *newest : build_time;
    record.source = "opcua";
    record.machine.id = core::machine_id_or_unknown(endpoint.id);
    record.machine.name = endpoint.name;
    out.record = std::move(record);
    return out;
}

}  // namespace kelm::sources::opcua
