/*
 * Compiles the readers and writers of the device and adapter records once. The header declares the
 * same four as extern templates, so a declaration there without its instantiation here leaves
 * users with an unresolved symbol at link time.
 */
#include "sources/modbus/modbus_settings.hpp"

namespace kelm::core {

template Result<sources::modbus::ModbusDevice> read_value<sources::modbus::ModbusDevice>(ValueSource&, NullPolicy);
template void write_value<sources::modbus::ModbusDevice>(JsonWriter&, const sources::modbus::ModbusDevice&);
template Result<sources::modbus::ModbusAdapterConfig> read_value<sources::modbus::ModbusAdapterConfig>(ValueSource&,
                                                                                                       NullPolicy);
template void write_value<sources::modbus::ModbusAdapterConfig>(JsonWriter&,
                                                                const sources::modbus::ModbusAdapterConfig&);

}  // namespace kelm::core
