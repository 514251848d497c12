// The insight store's route table: the flows of the document in force and,
// per node, its flow and the external system it calls. Replaced whole on
// every load and deploy; readers keep the value they took.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "flow/model/sla_target.hpp"

namespace kelm::insight {

struct InsightFlow {
    std::string id;
    std::string name;
    std::optional<pipeline::model::SlaTarget> sla;
    bool disabled = false;
};

struct InsightNode {
    std::string flow;
    // Empty: the node calls no external system.
    std::string system;
    std::string kind;
};

struct InsightRoutes {
    std::vector<InsightFlow> flows;  // document order
    std::unordered_map<std::string, InsightNode> nodes;

    // The first flow with this id; null when none.
    const InsightFlow* flow(std::string_view id) const;
    const InsightNode* node(std::string_view id) const;
};

}  // namespace kelm::insight
