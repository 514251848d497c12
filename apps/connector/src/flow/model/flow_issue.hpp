// Findings of the flow checks: an issue stops a flow from being deployed, a
// warning is shown beside it. Each may point at the node or edge concerned.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <tuple>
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

// A list of findings that holds none twice, a repeated one keeping the
// place of its first occurrence. What it has seen is indexed, so that a
// flow with many findings costs each add a look-up, not a scan of the list.
template <class Finding>
class FindingList {
public:
    FindingList() = default;
    explicit FindingList(std::vector<Finding> list) {
        for (auto& finding : list) add(std::move(finding));
    }
    void add(Finding finding) {
        if (seen_.emplace(finding.message, finding.node_id, finding.edge_id).second)
            list_.push_back(std::move(finding));
    }
    std::vector<Finding>& list() { return list_; }

private:
    using Key = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
    std::vector<Finding> list_;
    std::set<Key> seen_;
};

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
