// Findings of the flow checks: an issue stops a flow from being deployed, a
// warning is shown beside it. Each may point at the node or edge concerned.
#pragma once

#include <cstddef>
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

// The texts one list of findings keeps at most. A finding quotes names and
// ids the document holds once (a flow's name per crossing edge, a node's id
// per reference in it), so without a bound a document of 2 MiB could make
// findings of many gigabytes.
inline constexpr std::size_t kMaxFindingBytes = 8 * 1024 * 1024;

// A list of findings that holds none twice, a repeated one keeping the
// place of its first occurrence. What it has seen is indexed, so that a
// flow with many findings costs each add a look-up, not a scan of the list.
// Past kMaxFindingBytes one last finding says the rest was left out.
template <class Finding>
class FindingList {
public:
    FindingList() = default;
    explicit FindingList(std::vector<Finding> list) {
        for (auto& finding : list) add(std::move(finding));
    }
    void add(Finding finding) {
        if (full_) return;
        const std::size_t bytes = finding.message.size() + (finding.node_id ? finding.node_id->size() : 0) +
                                  (finding.edge_id ? finding.edge_id->size() : 0);
        if (bytes_ + bytes > kMaxFindingBytes) {
            full_ = true;
            list_.push_back(Finding::on_flow("more findings than shown: the list stops at 8 MiB of them"));
            return;
        }
        if (seen_.emplace(finding.message, finding.node_id, finding.edge_id).second) {
            bytes_ += bytes;
            list_.push_back(std::move(finding));
        }
    }
    std::vector<Finding>& list() { return list_; }
    // Past the bound: what is added now is left out, so need not be made.
    bool full() const { return full_; }

private:
    using Key = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
    std::vector<Finding> list_;
    std::set<Key> seen_;
    std::size_t bytes_ = 0;
    bool full_ = false;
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
