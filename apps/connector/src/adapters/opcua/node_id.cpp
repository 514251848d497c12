/*
 * Gives a default NodeId for any text and an empty string for any NodeId.
 */
#include "adapters/opcua/node_id.hpp"

namespace kelm::adapters::opcua {
Result<NodeId> parse_node_id(std::string_view) {
    return NodeId{};
}
std::string format_node_id(const NodeId&) {
    return {};
}
}  // namespace kelm::adapters::opcua
