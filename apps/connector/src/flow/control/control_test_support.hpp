// Flow documents for the sub-flow tests, written as YAML, and the expanded
// graph shown as lines that read like the document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"
#include "flow/model/flow_doc.hpp"
#include "flow/model/flow_issue.hpp"

namespace kelm::pipeline::control::testing {

inline model::FlowDoc flow_doc(std::string_view yaml) {
    return core::test_support::yaml_value<model::FlowDoc>(yaml);
}

// "id type @flow", with " compensate=<target>" when the node has one.
inline std::vector<std::string> node_lines(const model::FlowDoc& doc) {
    std::vector<std::string> out;
    for (const auto& node : doc.nodes) {
        std::string line = node.id + " " + node.type;
        if (auto f = node.extra.find("flow"); f != node.extra.end() && f->second.is_string())
            line += " @" + f->second.get<std::string>();
        if (auto c = node.extra.find("compensate"); c != node.extra.end() && c->second.is_string())
            line += " compensate=" + c->second.get<std::string>();
        out.push_back(std::move(line));
    }
    return out;
}

// "id: from.port -> to".
inline std::vector<std::string> edge_lines(const model::FlowDoc& doc) {
    std::vector<std::string> out;
    for (const auto& e : doc.edges) out.push_back(e.id + ": " + e.from + "." + e.from_port + " -> " + e.to);
    return out;
}

inline model::FlowIssue issue_on(std::string node_id, std::string message) {
    return model::FlowIssue::on_node(std::move(node_id), std::move(message));
}

}  // namespace kelm::pipeline::control::testing
