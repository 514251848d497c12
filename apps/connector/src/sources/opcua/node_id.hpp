// OPC UA node ids in their standard text form ("ns=2;s=Name", "i=85",
// "ns=1;g=<guid>", "ns=3;b=<base64>"): the reader that checks configured
// node ids and the writer that prints them back in messages and logs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace kelm::sources::opcua {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    bool operator==(const Guid&) const = default;
};

// Opaque identifiers are byte strings.
struct Opaque {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Opaque&) const = default;
};

struct NodeId {
    std::uint16_t namespace_index = 0;
    std::variant<std::uint32_t, std::string, Guid, Opaque> identifier = std::uint32_t{0};
    bool operator==(const NodeId&) const = default;
};

// Reads the text exactly as given (callers trim): an optional "ns=<0..65535>;"
// then one of "i=<u32>", "s=<text>", "g=<8-4-4-4-12 hex>" or "b=<base64>".
// The error says what is wrong with the text.
Result<NodeId> parse_node_id(std::string_view text);

// The standard text form; namespace 0 is written without "ns=0;".
std::string format_node_id(const NodeId& id);

}  // namespace kelm::sources::opcua
