/*
 * Gives fixed answers whatever the arguments: no register type, false for the byte order, a
 * default-constructed line and plan, and successful validation.
 */
#include "config/modbus_plan.hpp"

namespace kelm::config {
std::optional<RegisterType> parse_register_type(std::string_view) {
    return std::nullopt;
}
Result<bool> parse_byte_order(const std::optional<std::string>&, std::string_view) {
    return false;
}
Result<SerialLine> parse_serial_line(const ModbusDevice&) {
    return SerialLine{};
}
Result<ReadPlan> build_read_plan(const ModbusDevice&) {
    return ReadPlan{};
}
Result<void> ModbusDevice::validate() const {
    return {};
}
}  // namespace kelm::config
