// Findings of the flow checks: an issue stops a flow from being deployed, a
// warning is shown beside it. Each may point at the node or edge concerned.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/record_field.hpp"

namespace kelm::pipeline::model {

template <class Tag>
struct BasicFlowFinding {
    std::string message;
    std::optional<std::string> node_id;
    std::optional<std::string> edge_id;

    static BasicFlowFinding on_flow(std::string message) { return {std::move(message), std::nullopt, std::nullopt}; }
    static BasicFlowFinding on_node(std::string node_id, std::string message) {
        return {std::move(message), std::move(node_id), std::nullopt};
    }
    static BasicFlowFinding on_edge(std::string edge_id, std::string message) {
        return {std::move(message), std::nullopt, std::move(edge_id)};
    }
    bool operator==(const BasicFlowFinding&) const = default;
};

struct FlowIssueTag {};
struct FlowWarningTag {};
using FlowIssue = BasicFlowFinding<FlowIssueTag>;
using FlowWarning = BasicFlowFinding<FlowWarningTag>;

// Appends the finding unless an equal one is listed already: no list holds a
// finding twice, and a repeated one keeps the place of its first occurrence.
// (The flow checker keeps an indexed list of its own for large flows.)
template <class Tag>
void add_finding(std::vector<BasicFlowFinding<Tag>>& list, BasicFlowFinding<Tag> finding) {
    if (std::find(list.begin(), list.end(), finding) == list.end()) list.push_back(std::move(finding));
}

}  // namespace kelm::pipeline::model

namespace kelm::core {

// JSON: `node_id` and `edge_id` only when present, then `message`.
template <class Tag>
struct RecordInfo<pipeline::model::BasicFlowFinding<Tag>> {
    using R = pipeline::model::BasicFlowFinding<Tag>;
    static constexpr std::string_view name = "FlowIssue";
    static inline const auto fields = FieldList{field("node_id", &R::node_id), field("edge_id", &R::edge_id),
                                                 field("message", &R::message).required()};
};

}  // namespace kelm::core
