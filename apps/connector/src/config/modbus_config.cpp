/*
 * Instantiates the record reader and writer templates for the Modbus device and adapter records,
 * so that this translation unit holds their code.
 */
#include "config/modbus_config.hpp"

namespace kelm::core {

template Result<config::ModbusDevice> read_value<config::ModbusDevice>(ValueSource&, NullPolicy);
template void write_value<config::ModbusDevice>(JsonWriter&, const config::ModbusDevice&);
template Result<config::ModbusAdapterConfig> read_value<config::ModbusAdapterConfig>(ValueSource&, NullPolicy);
template void write_value<config::ModbusAdapterConfig>(JsonWriter&, const config::ModbusAdapterConfig&);

}  // namespace kelm::core
