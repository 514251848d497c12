/*
 * Checks a Modbus device's settings and turns its list of registers into a short list of block
 * reads; no I/O happens here. Words from the configuration (types, byte orders, parity) are
 * trimmed and lower-cased before they are matched. Planning checks each register on its own, sorts
 * the results by function and address, then joins neighbours into batches in one pass. Each
 * planned read keeps the index of its register and its offset within the batch, so a reply can be
 * split up again. The first problem found ends the work with a message, and validation runs the
 * same planner, so both accept the same registers.
 */
#include "sources/modbus/modbus_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::sources::modbus {

namespace {

struct TypeRow {
    std::string_view word;
    RegisterType type;
};

// The words must be lower case, because the lookup lower-cases its input and then compares
// exactly.
constexpr std::array type_words = {
    TypeRow{"uint16", RegisterType::uint16},  TypeRow{"u16", RegisterType::uint16},
    TypeRow{"int16", RegisterType::int16},    TypeRow{"i16", RegisterType::int16},
    TypeRow{"uint32", RegisterType::uint32},  TypeRow{"u32", RegisterType::uint32},
    TypeRow{"int32", RegisterType::int32},    TypeRow{"i32", RegisterType::int32},
    TypeRow{"uint64", RegisterType::uint64},  TypeRow{"u64", RegisterType::uint64},
    TypeRow{"int64", RegisterType::int64},    TypeRow{"i64", RegisterType::int64},
    TypeRow{"float", RegisterType::float32},  TypeRow{"float32", RegisterType::float32},
    TypeRow{"f32", RegisterType::float32},    TypeRow{"float64", RegisterType::float64},
    TypeRow{"double", RegisterType::float64}, TypeRow{"f64", RegisterType::float64},
    TypeRow{"bool", RegisterType::boolean},   TypeRow{"coil", RegisterType::boolean},
    TypeRow{"bit", RegisterType::bit},        TypeRow{"string", RegisterType::string},
};

// Words or coils a fixed-size type spans; strings span their `length`.
std::uint16_t fixed_span(RegisterType type) {
    switch (type) {
        case RegisterType::uint32:
        case RegisterType::int32:
        case RegisterType::float32: return 2;
        case RegisterType::uint64:
        case RegisterType::int64:
        case RegisterType::float64: return 4;
        // One is also returned for strings, but only as a placeholder that note_register replaces
        // with the register's length.
        default: return 1;
    }
}

// A `bit` is not a coil type: it picks one bit out of a 16-bit register, so it is read with
// function 3 or 4.
bool is_coil_type(RegisterType type) {
    return type == RegisterType::boolean;
}

std::string normalized(std::string_view text) {
    return core::ascii_lower(core::trim_unicode(text));
}

// The protocol's limits for one request: 2000 coils or discrete inputs for functions 1 and 2, 125
// registers for 3 and 4.
std::uint32_t max_quantity(std::uint8_t function) {
    return function <= 2 ? 2000 : 125;
}

// A checked register together with the function and address that sorting and batching need.
struct Noted {
    PlannedRead read;
    std::uint8_t function = 3;
    std::uint16_t start = 0;
};

// Checks one register and resolves its defaults. The two device flags (true means little-endian)
// apply unless the register sets its own order.
Result<Noted> note_register(const ModbusDevice& device, std::size_t index, bool device_word_little,
                            bool device_byte_little) {
    const ModbusRegister& reg = device.registers[index];
    if (core::is_blank(reg.name)) return fail(fmt::format("register at address {} has an empty name", reg.address));
    if (!std::isfinite(reg.scale)) return fail(fmt::format("register '{}': scale must be finite", reg.name));
    auto type = parse_register_type(reg.type);
    if (!type) return fail(fmt::format("register '{}': unknown type \"{}\"", reg.name, normalized(reg.type)));
    // Stays 0 for other types, even if the register sets a `bit`.
    std::uint8_t bit = 0;
    if (*type == RegisterType::bit) {
        if (!reg.bit) return fail(fmt::format("register '{}': type bit requires `bit`", reg.name));
        if (*reg.bit > 15) return fail(fmt::format("register '{}': bit must be 0..=15", reg.name));
        bit = *reg.bit;
    }
    const std::uint8_t function = reg.function.value_or(is_coil_type(*type) ? 1 : 3);
    if (function < 1 || function > 4) {
        return fail(fmt::format("register '{}': function must be 1, 2, 3 or 4, got {}", reg.name, function));
    }
    // Both sides must agree: "coil" with function 3 fails, and so does "uint16" with function 1.
    if (is_coil_type(*type) != (function <= 2)) {
        return fail(
            fmt::format("register '{}': function {} is incompatible with type {}", reg.name, function, reg.type));
    }
    std::uint16_t span = fixed_span(*type);
    if (*type == RegisterType::string) {
        if (reg.mapping) return fail(fmt::format("register '{}': mapping is not valid for strings", reg.name));
        if (!reg.length) return fail(fmt::format("register '{}': type string requires `length`", reg.name));
        // The upper bound equals the register limit of one request, so a string always fits in a
        // single batch.
        if (*reg.length == 0 || *reg.length > 125) {
            return fail(fmt::format("register '{}': string length must be 1..=125", reg.name));
        }
        span = *reg.length;
    }
    // Widened so the sum cannot wrap. At address 65535 a uint16 ends at 65536 and passes, while a
    // float ends at 65537 and is refused.
    if (std::uint32_t{reg.address} + span > 65536) {
        return fail(fmt::format("register '{}': address range exceeds 65535", reg.name));
    }
    bool word_little = device_word_little;
    // Parsed only when set: parse_byte_order reads a missing value as big, which would override a
    // little-endian device default.
    if (reg.word_order) {
        auto order = parse_byte_order(reg.word_order, fmt::format("register '{}' word_order", reg.name));
        if (!order) return fail(std::move(order.error()));
        word_little = *order;
    }
    bool byte_little = device_byte_little;
    if (reg.byte_order) {
        auto order = parse_byte_order(reg.byte_order, fmt::format("register '{}' byte_order", reg.name));
        if (!order) return fail(std::move(order.error()));
        byte_little = *order;
    }
    Noted noted;
    // The offset of 0 is provisional; build_read_plan sets it once the batch is known.
    noted.read = PlannedRead{index, 0, span, *type, bit, word_little, byte_little};
    noted.function = function;
    noted.start = reg.address;
    return noted;
}

}  // namespace

std::optional<RegisterType> parse_register_type(std::string_view word) {
    const std::string key = normalized(word);
    for (const auto& row : type_words) {
        if (row.word == key) return row.type;
    }
    return std::nullopt;
}

// Yields true for little and false for big or a missing value; `name` only labels the error
// message.
Result<bool> parse_byte_order(const std::optional<std::string>& value, std::string_view name) {
    if (!value) return false;
    const std::string word = normalized(*value);
    if (word == "big") return false;
    if (word == "little") return true;
    return fail(fmt::format(R"({} must be "big" or "little", got "{}")", name, word));
}

// Data bits and parity that are not set keep the defaults of SerialLine, while missing stop bits
// become 1 here.
Result<SerialLine> parse_serial_line(const ModbusDevice& device) {
    SerialLine line;
    if (device.data_bits) {
        if (*device.data_bits < 5 || *device.data_bits > 8) {
            return fail(fmt::format("data_bits must be 5..=8, got {}", *device.data_bits));
        }
        line.data_bits = *device.data_bits;
    }
    if (device.parity) {
        const std::string word = normalized(*device.parity);
        if (word == "n" || word == "none") {
            line.parity = Parity::none;
        } else if (word == "o" || word == "odd") {
            line.parity = Parity::odd;
        } else if (word == "e" || word == "even") {
            line.parity = Parity::even;
        } else {
            return fail(fmt::format(R"(parity must be none, even or odd, got "{}")", word));
        }
    }
    if (device.stop_bits && *device.stop_bits != 1 && *device.stop_bits != 2) {
        return fail(fmt::format("stop_bits must be 1 or 2, got {}", *device.stop_bits));
    }
    line.stop_bits = device.stop_bits.value_or(1);
    return line;
}

Result<ReadPlan> build_read_plan(const ModbusDevice& device) {
    if (device.registers.empty()) return fail(fmt::format("modbus device '{}' has no registers", device.id));
    auto device_word = parse_byte_order(device.word_order, "word_order");
    if (!device_word) return fail(std::move(device_word.error()));
    auto device_byte = parse_byte_order(device.byte_order, "byte_order");
    if (!device_byte) return fail(std::move(device_byte.error()));

    std::vector<Noted> noted;
    // Holds views into the device's own name strings, which outlive this call's use of them. Names
    // are compared exactly, so "Temp" and "temp" may coexist.
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < device.registers.size(); ++i) {
        const auto& name = device.registers[i].name;
        // Blank names skip the duplicate check so that note_register reports them as empty.
        if (!core::is_blank(name) && !names.insert(name).second) {
            return fail(fmt::format("duplicate register name '{}'", name));
        }
        auto entry = note_register(device, i, *device_word, *device_byte);
        if (!entry) return fail(std::move(entry.error()));
        noted.push_back(std::move(*entry));
    }
    // Once sorted, an entry can only join the last batch, so one pass is enough. Entries with the
    // same function and address keep their configured order.
    std::stable_sort(noted.begin(), noted.end(), [](const Noted& a, const Noted& b) {
        return a.function != b.function ? a.function < b.function : a.start < b.start;
    });

    ReadPlan plan;
    for (auto& entry : noted) {
        const std::uint32_t entry_end = std::uint32_t{entry.start} + entry.read.words;
        if (!plan.empty()) {
            ReadBatch& batch = plan.back();
            // 32 bits wide because a batch may end at 65536, which a 16-bit value cannot hold.
            const std::uint32_t batch_end = std::uint32_t{batch.start} + batch.quantity;
            // The maximum matters when an entry lies inside the batch: a uint16 at 1 within a
            // string covering 0 to 3 leaves the quantity at 4.
            const std::uint32_t joined = std::max(batch_end, entry_end) - batch.start;
            // Touching or overlapping ranges merge, but gaps are not bridged. A float at 0 and an
            // int16 at 2 become one read of 3 words, with the int16 at offset 2; a register at 4
            // would then start a new batch. With a batch covering 0 to 123, a float at 123 would
            // need 125 words and joins, while one at 124 would need 126 and does not.
            if (batch.function == entry.function && entry.start <= batch_end &&
                joined <= max_quantity(entry.function)) {
                entry.read.offset = static_cast<std::uint16_t>(entry.start - batch.start);
                batch.quantity = static_cast<std::uint16_t>(joined);
                batch.reads.push_back(entry.read);
                continue;
            }
        }
        entry.read.offset = 0;
        plan.push_back(ReadBatch{entry.function, entry.start, entry.read.words, {entry.read}});
    }
    return plan;
}

// Only the settings of the chosen transport are checked: a tcp device may carry bad serial
// settings, and an rtu device needs no host.
Result<void> ModbusDevice::validate() const {
    if (core::is_blank(id)) return fail("modbus device id must be non-empty");
    const std::string kind = normalized(transport);
    if (kind != "tcp" && kind != "rtu") {
        return fail(fmt::format(R"(modbus device '{}': transport must be "tcp" or "rtu", got "{}")", id, kind));
    }
    if (kind == "tcp") {
        if (core::is_blank(host)) return fail(fmt::format("modbus device '{}': host is required for tcp", id));
        if (port == 0) return fail(fmt::format("modbus device '{}': port must be non-zero", id));
    } else {
        if (!serial_port || core::is_blank(*serial_port)) {
            return fail(fmt::format("modbus device '{}': serial_port is required for rtu", id));
        }
        if (baud_rate == 0u) return fail(fmt::format("modbus device '{}': baud_rate must be non-zero", id));
        if (auto line = parse_serial_line(*this); !line) return fail(std::move(line.error()));
    }
    if (timeout_ms == 0u) return fail(fmt::format("modbus device '{}': timeout_ms must be non-zero", id));
    if (auto order = parse_byte_order(word_order, "word_order"); !order) return fail(std::move(order.error()));
    if (auto order = parse_byte_order(byte_order, "byte_order"); !order) return fail(std::move(order.error()));
    // The plan is built only for its errors and then dropped.
    if (auto plan = build_read_plan(*this); !plan) return fail(std::move(plan.error()));
    return {};
}

}  // namespace kelm::sources::modbus
