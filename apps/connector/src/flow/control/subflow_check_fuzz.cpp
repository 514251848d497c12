// Fuzz target for the sub-flow pass: any document that reads is expanded
// without fault, keeps its own nodes in order under their own ids, and every
// finding points at a node of the expanded document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "flow/control/subflow_check.hpp"

namespace {

[[noreturn]] void subflow_fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "subflow_check_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kelm::pipeline::model::FlowDoc;
    auto doc = FlowDoc::from_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc) return 0;
    const auto check = kelm::pipeline::control::check_subflows(*doc);

    std::size_t next = 0;
    std::set<std::string_view> ids;
    for (const auto& node : check.doc.nodes) {
        ids.insert(node.id);
        if (next < doc->nodes.size() && node.id == doc->nodes[next].id) ++next;
    }
    if (next != doc->nodes.size())
        subflow_fault("a node of the document is missing or out of order", doc->nodes[next].id);
    for (const auto& issue : check.issues) {
        if (!issue.node_id || !ids.contains(*issue.node_id)) subflow_fault("issue on no node", issue.message);
    }
    for (const auto& warning : check.warnings) {
        if (!warning.node_id || !ids.contains(*warning.node_id)) subflow_fault("warning on no node", warning.message);
    }
    return 0;
}
