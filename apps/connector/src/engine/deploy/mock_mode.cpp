/*
 * Checks the nodes of a flow that are switched to mock mode and reports whether each has a mock
 * service to talk to. The service names come from the flow's `mocks` member and from the registry;
 * they are merged into one sorted list before the nodes are walked, because each node's check
 * depends on the complete list. The small helpers read the flags from a node's extra members and
 * from its nested `sftp` object. Issues and warnings are collected side by side, so one node can
 * get both.
 */
#include "engine/deploy/mock_mode.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flow/model/node_mock_service.hpp"

namespace kelm::pipeline::deploy {
namespace {

// Only the boolean true counts.
bool setting_is_true(const model::JsonMembers& settings, std::string_view key) {
    auto it = settings.find(std::string(key));
    // The type test comes first because get<bool>() throws on another type; the text "true"
    // therefore reads as off.
    return it != settings.end() && it->second.is_boolean() && it->second.get<bool>();
}

bool object_flag_is_true(const nlohmann::json& object, std::string_view key) {
    // `sftp` can hold any JSON value; one that is not an object simply has no flags.
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool own_mock_flag(const model::FlowNode& node) {
    // Either spelling is enough: `mock` false with `use_mock` true still turns mock mode on.
    return setting_is_true(node.extra, "mock") || setting_is_true(node.extra, "use_mock");
}

bool sftp_mock_flag(const model::FlowNode& node) {
    auto sftp = node.extra.find("sftp");
    return sftp != node.extra.end() &&
           (object_flag_is_true(sftp->second, "mock") || object_flag_is_true(sftp->second, "use_mock"));
}

bool in_mock_mode(const model::FlowNode& node) { return own_mock_flag(node) || sftp_mock_flag(node); }

// A node mocked through its `sftp` object (the sftp node, the SFTP source)
// works on a local directory under the mock folder and needs no service.
bool mocked_by_directory(const model::FlowNode& node) {
    // The node's own flag outweighs the `sftp` one: an http node with both set needs a service,
    // one with only the `sftp` flag does not. A node of type sftp never does.
    return node.type == "sftp" || (!own_mock_flag(node) && sftp_mock_flag(node));
}

// The node's own `mock_service` when it is text; only a node without that
// setting at all falls back to the one of its `sftp` object.
std::optional<std::string> requested_service(const model::FlowNode& node) {
    // A node's own `mock_service` member decides, even when it is no text.
    if (node.extra.contains("mock_service")) return model::node_mock_service(node.extra);
    auto sftp = node.extra.find("sftp");
    if (sftp == node.extra.end()) return std::nullopt;
    return model::node_mock_service(sftp->second);
}

std::string joined_or_none(const std::vector<std::string>& names) {
    return names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

MockFindings check_mock_mode(const model::FlowDoc& doc, const MockServices* mocks,
                             const std::optional<std::string>& protected_env) {
    MockFindings out;
    std::vector<model::FlowIssue> issues;

    std::vector<std::string> flow_services;
    // Without mock services there is nothing to check the member with, so it is skipped without an
    // issue and its names stay unknown.
    if (auto member = doc.extra.find("mocks"); member != doc.extra.end() && !member->second.is_null() && mocks) {
        auto checked = mocks->check_flow_mocks(member->second);
        if (checked) {
            flow_services = std::move(*checked);
        } else {
            // Each message becomes its own issue on the flow. The service list stays empty, so
            // nodes relying on it are reported as well.
            for (auto& message : checked.error()) issues.push_back(model::FlowIssue::on_flow(std::move(message)));
        }
    }
    std::ranges::sort(flow_services);

    std::vector<std::string> registry = mocks ? mocks->registry_names() : std::vector<std::string>{};
    // binary_search below needs a sorted range, and the registry promises no order.
    std::ranges::sort(registry);
    for (const auto& name : flow_services) {
        if (std::ranges::binary_search(registry, name))
            issues.push_back(model::FlowIssue::on_flow(
                fmt::format("mock service '{}' is defined in both the flow and {}", name, "mocks.json")));
    }

    std::vector<std::string> known = flow_services;
    known.insert(known.end(), registry.begin(), registry.end());
    std::ranges::sort(known);
    // unique drops only neighbouring duplicates, hence the sort before it. With `erp` in both the
    // flow and the registry, the list must shrink to one name, or a node without `mock_service`
    // would be told that several exist.
    known.erase(std::unique(known.begin(), known.end()), known.end());

    std::vector<model::FlowWarning> warnings;
    for (const auto& node : doc.nodes) {
        if (setting_is_true(node.extra, "disabled") || !in_mock_mode(node)) continue;
        // Comes before the service lookup, so a refused node gets this one issue and neither a
        // service issue nor the mock mode warning.
        if (protected_env) {
            issues.push_back(model::FlowIssue::on_node(
                node.id, fmt::format("`mock` is refused in the protected environment '{}': remove it, or deploy the "
                                     "flow without mocks",
                                     *protected_env)));
            continue;
        }
        if (!mocked_by_directory(node)) {
            if (auto name = requested_service(node)) {
                if (!std::ranges::binary_search(known, *name))
                    issues.push_back(model::FlowIssue::on_node(
                        node.id,
                        fmt::format("mock service '{}' is not defined (known: {})", *name, joined_or_none(known))));
            } else if (known.size() > 1) {
                // Reached when no usable name was given. Exactly one known service falls through
                // both branches without an issue, as there is nothing to choose.
                issues.push_back(model::FlowIssue::on_node(
                    node.id, fmt::format("`mock` is on and several mock services exist ({}): set `mock_service`",
                                         fmt::join(known, ", "))));
            } else if (known.empty()) {
                issues.push_back(model::FlowIssue::on_node(
                    node.id, "`mock` is on but no mock service is defined (flow `mocks` or mocks.json)"));
            }
        }
        // Added even when the service check above raised an issue for the same node.
        warnings.push_back(model::FlowWarning::on_node(
            node.id, "mock mode: this node talks to a mock service, nothing leaves the connector"));
    }
    out.issues = std::move(issues);
    out.warnings = std::move(warnings);
    return out;
}

}  // namespace kelm::pipeline::deploy
