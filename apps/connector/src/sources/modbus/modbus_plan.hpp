// The Modbus read plan: each device's registers checked and grouped into as
// few requests as the protocol limits allow, plus the readers of the order
// and serial line settings. Validation builds the plan to check a device;
// the adapter builds it once per device and sends it on every read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "sources/modbus/modbus_settings.hpp"

namespace kelm::sources::modbus {

enum class RegisterType : std::uint8_t {
    uint16,
    int16,
    uint32,
    int32,
    uint64,
    int64,
    float32,
    float64,
    boolean,
    bit,
    string,
};

struct PlannedRead {
    std::size_t register_index = 0;
    std::uint16_t offset = 0;
    std::uint16_t words = 0;
    RegisterType type = RegisterType::uint16;
    std::uint8_t bit = 0;
    bool word_order_little = false;
    bool byte_order_little = false;
    bool operator==(const PlannedRead&) const = default;
};

struct ReadBatch {
    std::uint8_t function = 3;
    std::uint16_t start = 0;
    std::uint16_t quantity = 0;
    std::vector<PlannedRead> reads;
    bool operator==(const ReadBatch&) const = default;
};

using ReadPlan = std::vector<ReadBatch>;

// The parity of an RTU line.
enum class Parity : std::uint8_t { none, even, odd };

struct SerialLine {
    Parity parity = Parity::none;
    std::uint8_t data_bits = 8;
    std::uint8_t stop_bits = 1;
    bool operator==(const SerialLine&) const = default;
};

// The type a register's type word names (trimmed, ASCII case ignored).
std::optional<RegisterType> parse_register_type(std::string_view word);

// True for little, false for big (also when absent); `name` heads the error.
Result<bool> parse_byte_order(const std::optional<std::string>& value, std::string_view name);

Result<SerialLine> parse_serial_line(const ModbusDevice& device);

Result<ReadPlan> build_read_plan(const ModbusDevice& device);

}  // namespace kelm::sources::modbus
