// The section checks of the Modbus adapter.
#include "sources/modbus/modbus_checks.hpp"

#include <fmt/format.h>

namespace kelm::sources::modbus {

// Each test returns at once, so their order decides which message a device with several mistakes
// gets.
Result<void> check_modbus_section(const ModbusAdapterConfig& m) {
    if (m.devices.empty()) return fail("At least one Modbus device required when enabled");
    for (const auto& d : m.devices) {
        // Goes first because the later messages name the device by its id.
        if (d.id.empty()) return fail("Modbus device id is required");
        // An exact match: "RTU" or " tcp" is refused here, although the dialer trims and ignores
        // case.
        if (d.transport != "tcp" && d.transport != "rtu") {
            return fail(fmt::format("Modbus device {} transport must be 'tcp' or 'rtu' (got '{}')", d.id, d.transport));
        }
        if (d.transport == "rtu") {
            if (!d.serial_port || d.serial_port->empty()) {
                return fail(fmt::format("Modbus RTU device {} missing serial_port", d.id));
            }
            // Only presence is tested here, not the rate itself.
            if (!d.baud_rate) return fail(fmt::format("Modbus RTU device {} missing baud_rate", d.id));
        } else if (d.host.empty()) {
            // Only tcp is left at this point.
            return fail(fmt::format("Modbus TCP device {} missing host", d.id));
        }
        if (d.registers.empty()) return fail(fmt::format("Modbus device {} has no registers", d.id));
        if (auto r = d.validate(); !r) return r;
    }
    return {};
}

}  // namespace kelm::sources::modbus
