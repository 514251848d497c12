// What every source adapter fills in the same way: a machine id when none is
// configured, the record that stands for a failed read, and the change one
// mapped numeric reading makes to a record.
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/machine_record.hpp"

namespace kelm::core {

std::string machine_id_or_unknown(std::string_view machine_id) {
    if (machine_id.empty()) return "unknown";
    return std::string(machine_id);
}

CanonicalMachineData offline_record(std::string_view source, std::string_view machine_id,
                                    std::optional<std::string> machine_name, std::string_view message) {
    CanonicalMachineData record;
    record.source = std::string(source);
    record.timestamp = Instant::now();
    record.machine.id = machine_id_or_unknown(machine_id);
    record.machine.name = std::move(machine_name);
    record.status.state = RunState::offline;
    record.quality = DataQuality::bad;
    record.metadata.emplace("error", std::string(message));
    return record;
}

namespace {

// A numeric state register: 0 idle, 1 running, 2 and above alarm; anything
// else (negative, fractional below 2, NaN) reads as idle.
RunState state_from_reading(double reading) {
    if (reading == 1.0) return RunState::running;
    if (reading >= 2.0) return RunState::alarm;
    return RunState::idle;
}

}  // namespace

MappedReading apply_mapped_value(std::string_view target, double reading, std::string_view item_name,
                                 std::optional<std::string_view> axis_name) {
    MappedReading out;
    // A speed or a position is a required number of the record: a NaN or an
    // infinity (a device's "no value" word, 0xFFFF 0xFFFF as a float) leaves
    // it out rather than make the whole record unreadable. Its metadata
    // entry shows it as null.
    const bool finite = std::isfinite(reading);
    if (target == "spindleSpeed") {
        if (finite) out.spindle_speed = reading;
    } else if (target == "position") {
        if (finite) out.axis = TelemetryAxesItem{std::string(axis_name.value_or(item_name)), reading, "mm"};
    } else if (target == "state") {
        out.state = state_from_reading(reading);
    }
    return out;
}

}  // namespace kelm::core
