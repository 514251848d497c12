// OPC UA node values to machine records: the conversion of a DataValue, the
// record of one read of an endpoint with its per-value qualities, and the
// list of nodes that gave nothing usable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <opcua/types.hpp>

#include "core/instant.hpp"
#include "core/machine_record.hpp"
#include "sources/opcua/opcua_settings.hpp"

namespace kelm::sources::opcua {

struct NodeMissing {
    bool operator==(const NodeMissing&) const = default;
};
struct NodeUnsupported {
    bool operator==(const NodeUnsupported&) const = default;
};

struct NodeValue {
    std::variant<NodeMissing, double, std::string, NodeUnsupported> value = NodeMissing{};
    std::uint32_t status = 0;
    std::optional<core::Instant> source_timestamp;
    bool operator==(const NodeValue&) const = default;
};

// Booleans and numbers become numbers, a String text (null as ""); every
// other type, arrays and an empty value are unsupported.
NodeValue node_value_from(const ::kelm::opcua::DataValue& value);

// "<symbolic name> (<decimal code>)".
std::string opcua_status_text(std::uint32_t status);

struct OpcuaBuild {
    // None when no value was carried.
    std::optional<core::CanonicalMachineData> record;
    // "alias=Status" and "alias=UnsupportedType" entries, in node order.
    std::vector<std::string> listed;
    std::size_t carried = 0;
};

// Whether a record built from `value` carries it (a value of good or
// uncertain status and a supported type): what a build counts in `carried`.
bool carries_value(const NodeValue& value);

OpcuaBuild build_opcua_record(const OpcuaEndpoint& endpoint, const std::vector<NodeValue>& values,
                              core::Instant build_time);

}  // namespace kelm::sources::opcua
