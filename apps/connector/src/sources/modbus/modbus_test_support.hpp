// Registers and devices the Modbus tests build by hand.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "sources/modbus/modbus_settings.hpp"

namespace kelm::sources::modbus::testing {

inline ModbusRegister reg(std::string name, std::uint16_t address, std::string type = "uint16") {
    ModbusRegister r;
    r.name = std::move(name);
    r.address = address;
    r.type = std::move(type);
    return r;
}

}  // namespace kelm::sources::modbus::testing
