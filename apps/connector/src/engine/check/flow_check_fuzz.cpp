// Fuzz target for the flow checker: any document that reads is checked
// without a crash, and what the check returns is consistent: no finding
// listed twice, no node both failed and without issues, every route's wires
// leaving nodes it reaches. Secret look-ups answer from a fixed table.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/check/flow_check.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "flow_check_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

template <class Finding>
void expect_unique(const std::vector<Finding>& list, const char* what) {
    std::set<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> seen;
    for (const auto& f : list)
        if (!seen.emplace(f.message, f.node_id, f.edge_id).second) fault(what, f.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelm::pipeline;
    auto doc = model::FlowDoc::from_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc) return 0;
    check::FlowCheckEnv env;
    env.resolve_ref = [](std::string_view ref) -> std::optional<std::string> {
        if (ref == "secret:hook" || ref == "HOOK_SECRET") return std::string("s3cr3t-value");
        return std::nullopt;
    };
    auto result = check::check_flow(*doc, env);
    expect_unique(result.issues, "issue listed twice");
    expect_unique(result.warnings, "warning listed twice");
    for (const auto& id : result.nodes_without_issues)
        if (result.failed_nodes.contains(id)) fault("failed node listed without issues", id);
    for (const auto& route : result.route_inputs) {
        if (!route.reached.contains(route.source_id)) fault("route does not reach its source", route.source_id);
        for (const auto& edge : route.pipeline.edges)
            if (!route.reached.contains(edge.from) || !route.reached.contains(edge.to))
                fault("route wire outside what it reaches", edge.from + " -> " + edge.to);
    }
    // A resolved secret never reaches a finding, unless the document itself
    // spells it out.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find("s3cr3t-value") == std::string_view::npos)
        for (const auto& f : result.issues)
            if (f.message.find("s3cr3t-value") != std::string::npos) fault("secret value in a finding", f.message);
    return 0;
}
