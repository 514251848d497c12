// Turning the words or coils a Modbus request returned into the values of
// the planned reads it serves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sources/modbus/modbus_plan.hpp"

namespace kelm::sources::modbus {

// The words from the read's offset on, as bytes: word order little reverses
// the words (when there are more than one), byte order little puts each
// word's low byte first.
std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint16_t> words, bool word_order_little,
                                         bool byte_order_little);

// One read's value before scaling: a number or (type string) a text.
using RawValue = std::variant<double, std::string>;

// None when the read does not fit the response: coils for a bool read,
// registers for any other type, and enough of them from its offset.
std::optional<RawValue> decode_planned_read(const PlannedRead& read, std::uint8_t function,
                                            std::span<const std::uint16_t> words, std::span<const std::uint8_t> coils);

}  // namespace kelm::sources::modbus
