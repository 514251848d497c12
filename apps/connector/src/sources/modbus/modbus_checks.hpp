// Checks of an enabled `adapters.modbus` section, as the configuration
// validation runs them: at least one device, each with an id, a transport it
// can open and at least one register, then the device's own checks.
#pragma once

#include "core/error.hpp"
#include "sources/modbus/modbus_settings.hpp"

namespace kelm::sources::modbus {

// The first failure, device by device in file order.
Result<void> check_modbus_section(const ModbusAdapterConfig& m);

}  // namespace kelm::sources::modbus
