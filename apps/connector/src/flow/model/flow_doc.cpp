#include "flow/model/flow_doc.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/record.hpp"

namespace kelm::pipeline::model {

namespace {

// The stored file and in-memory values are not request bodies: their
// errors name no path.
Result<FlowDoc> without_path(Result<FlowDoc> r) {
    if (!r) r.error().path.clear();
    return r;
}

}  // namespace

FlowMeta::FlowMeta() = default;
FlowMeta::~FlowMeta() = default;
FlowMeta::FlowMeta(const FlowMeta&) = default;
FlowMeta::FlowMeta(FlowMeta&&) noexcept = default;
FlowMeta& FlowMeta::operator=(const FlowMeta&) = default;
FlowMeta& FlowMeta::operator=(FlowMeta&&) noexcept = default;

FlowNode::FlowNode() = default;
FlowNode::~FlowNode() = default;
FlowNode::FlowNode(const FlowNode&) = default;
FlowNode::FlowNode(FlowNode&&) noexcept = default;
FlowNode& FlowNode::operator=(const FlowNode&) = default;
FlowNode& FlowNode::operator=(FlowNode&&) noexcept = default;

FlowEdge::FlowEdge() = default;
FlowEdge::~FlowEdge() = default;
FlowEdge::FlowEdge(const FlowEdge&) = default;
FlowEdge::FlowEdge(FlowEdge&&) noexcept = default;
FlowEdge& FlowEdge::operator=(const FlowEdge&) = default;
FlowEdge& FlowEdge::operator=(FlowEdge&&) noexcept = default;

FlowDoc::FlowDoc() = default;
FlowDoc::~FlowDoc() = default;
FlowDoc::FlowDoc(const FlowDoc&) = default;
FlowDoc::FlowDoc(FlowDoc&&) noexcept = default;
FlowDoc& FlowDoc::operator=(const FlowDoc&) = default;
FlowDoc& FlowDoc::operator=(FlowDoc&&) noexcept = default;

std::string FlowDoc::to_pretty_json(int depth) const {
    std::string out;
    core::JsonWriter w(out, 2, depth);
    write(w);
    return out;
}

std::string FlowDoc::to_json_text() const {
    return core::write_json_text(*this);
}

void FlowDoc::write(core::JsonWriter& w) const {
    core::write(w, *this);
}

nlohmann::json FlowDoc::to_json_value() const {
    return core::to_json_value(*this);
}

Result<FlowDoc> FlowDoc::read_tracked(std::string_view text) {
    return core::read_json_text<FlowDoc>(text);
}

Result<FlowDoc> FlowDoc::read_tracked(core::ValueSource& src) {
    return core::read<FlowDoc>(src);
}

Result<FlowDoc> FlowDoc::from_json_text(std::string_view text) {
    return without_path(core::read_json_text<FlowDoc>(text));
}

Result<FlowDoc> FlowDoc::from_stored_json_text(std::string_view text) {
    return without_path(core::read_stored_json_text<FlowDoc>(text));
}

Result<FlowDoc> FlowDoc::from_json_value(const nlohmann::json& value) {
    return without_path(core::read_json_value<FlowDoc>(value));
}

void FlowDoc::normalize() {
    if (flows.empty()) {
        FlowMeta main;
        main.id = "main";
        main.name = "Main";
        flows.push_back(std::move(main));
    }
    const std::string& first = flows.front().id;
    for (auto& node : nodes) {
        if (!node.extra.contains("flow")) node.extra.emplace("flow", first);
    }
}

}  // namespace kelm::pipeline::model
