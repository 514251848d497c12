/*
 * Turns a flow document into the table that maps each node id to its flow and to the external
 * system it calls. Tabs are read first, because the first of them is the fallback flow for nodes
 * that name none. Settings of the wrong JSON type are treated as absent, so an odd document yields
 * a poorer table, not an error.
 */
#include "insight/store/build_insight_routes.hpp"

#include <nlohmann/json.hpp>

#include "net/url_check.hpp"

namespace kelm::insight {
namespace {

using pipeline::model::JsonMembers;

// The pointer refers into `settings` and lives no longer than they do. An empty string is returned
// as found, so callers that need a text must test for it.
const std::string* text_setting(const JsonMembers& settings, const char* name) {
    const auto it = settings.find(name);
    if (it == settings.end() || !it->second.is_string()) return nullptr;
    return it->second.get_ptr<const std::string*>();
}

// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool flag_setting(const JsonMembers& settings, const char* name) {
    const auto it = settings.find(name);
    return it != settings.end() && it->second.is_boolean() && it->second.get<bool>();
}

std::string call_host(const pipeline::model::FlowNode& node) {
    const std::string* url = text_setting(node.extra, "url");
    if (url == nullptr) return node.id;
    auto parts = net::parse_absolute_url(*url);
    if (!parts || parts->host.empty()) return node.id;
    if (parts->host.find_first_of("${}") != std::string::npos) return node.id;
    return parts->host;
}

// The system a node calls and its kind word; empty when it calls none.
std::pair<std::string, std::string> node_system(const pipeline::model::FlowNode& node) {
    const auto& s = node.extra;
    if (node.type == "http" || node.type == "soap") {
        // Tested before the URL, so a mocked node is never listed under the real host it would
        // call.
        if (flag_setting(s, "use_mock") || flag_setting(s, "mock")) {
            const std::string* service = text_setting(s, "mock_service");
            return {service != nullptr && !service->empty() ? *service : std::string("default"), node.type};
        }
        return {call_host(node), node.type};
    }
    if (node.type == "sink") {
        // The document names one target (`sink`); a pipeline's spec lists them.
        const auto it = s.find("sinks");
        // An array decides even when it is empty: `"sinks": []` gives no system, and `sink` is not
        // looked at.
        if (it == s.end() || !it->second.is_array()) {
            const std::string* one = text_setting(s, "sink");
            if (one == nullptr || one->empty()) return {};
            return {*one, "sink"};
        }
        std::string joined;
        for (const auto& sink : it->second) {
            // Entries that are not strings are skipped: ["push", 3, "mqtt"] gives "push,mqtt".
            if (!sink.is_string()) continue;
            if (!joined.empty()) joined += ',';
            joined += sink.get<std::string>();
        }
        if (joined.empty()) return {};
        return {std::move(joined), "sink"};
    }
    if (node.type == "printer") {
        const std::string* printer = text_setting(s, "printer");
        // `line` stands in only for a missing or non-text `printer`; an empty `printer` still
        // means no system.
        if (printer == nullptr) printer = text_setting(s, "line");
        if (printer == nullptr || printer->empty()) return {};
        return {*printer, "printer"};
    }
    return {};
}

}  // namespace

std::shared_ptr<const InsightRoutes> build_insight_routes(const pipeline::model::FlowDoc& doc) {
    auto routes = std::make_shared<InsightRoutes>();
    for (const auto& tab : doc.flows) {
        InsightFlow flow;
        flow.id = tab.id;
        flow.name = tab.name.empty() ? tab.id : tab.name;
        flow.disabled = tab.disabled.value_or(false);
        if (const auto sla = tab.extra.find("sla"); sla != tab.extra.end() && !sla->second.is_null()) {
            // A target that cannot be read is dropped without an error, and the flow is kept.
            if (auto target = pipeline::model::SlaTarget::from_value(sla->second)) flow.sla = *target;
        }
        routes->flows.push_back(std::move(flow));
    }
    const std::string fallback = doc.flows.empty() ? std::string("main") : doc.flows.front().id;
    for (const auto& node : doc.nodes) {
        InsightNode entry;
        const std::string* flow = text_setting(node.extra, "flow");
        // Taken as written, even when no tab has that id.
        entry.flow = flow != nullptr ? *flow : fallback;
        auto [system, kind] = node_system(node);
        entry.system = std::move(system);
        entry.kind = std::move(kind);
        // When two nodes share an id, the later one replaces the earlier.
        routes->nodes.insert_or_assign(node.id, std::move(entry));
    }
    return routes;
}

}  // namespace kelm::insight
