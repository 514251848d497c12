// The join node's settings check, shared by the flow validator and the node
// builder: what the engine applies when the join fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "nodes/join/join_node_spec.hpp"

namespace kelm::pipeline::nodes::join {

enum class JoinMerge : std::uint8_t { array, object };

struct PreparedJoinSettings {
    std::vector<std::string> pick;  // empty: the whole record
    std::vector<std::string> into;  // empty: the merged value becomes the record
    std::chrono::milliseconds timeout{kJoinDefaultTimeoutMs};
    JoinMerge merge = JoinMerge::array;
    bool operator==(const PreparedJoinSettings&) const = default;
};

// Checks `merge`, `timeout_ms`, `pick` and `into` in that order; the first
// failure is the error.
Result<PreparedJoinSettings> check_join_node(const JoinNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::join
