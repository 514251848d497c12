// OPC UA node ids in their standard text form ("ns=2;s=Name", "i=85",
// "ns=1;g=<guid>", "ns=3;b=<base64>"): the reader that checks configured
// node ids and the writer that prints them back in messages and logs.
#pragma once

#include <string>
#include <string_view>

#include <opcua/types.hpp>

#include "core/error.hpp"

namespace kelm::sources::opcua {

// The node id value is the OPC UA stack's, which encodes it on the wire.
using ::kelm::opcua::Guid;
using ::kelm::opcua::NodeId;
using ::kelm::opcua::Opaque;

// Reads the text exactly as given (callers trim): an optional "ns=<0..65535>;"
// then one of "i=<u32>", "s=<text>", "g=<8-4-4-4-12 hex>" or "b=<base64>".
// The error says what is wrong with the text.
Result<NodeId> parse_node_id(std::string_view text);

// The standard text form; namespace 0 is written without "ns=0;".
std::string format_node_id(const NodeId& id);

}  // namespace kelm::sources::opcua
