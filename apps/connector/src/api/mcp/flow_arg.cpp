#include "api/mcp/flow_arg.hpp"

#include "api/mcp/tool_outcome.hpp"

namespace kelm::api::mcp {

std::expected<pipeline::model::FlowDoc, nlohmann::json> parse_flow_arg(const nlohmann::json& value) {
    nlohmann::json parsed;
    const nlohmann::json* doc = &value;
    if (value.is_string()) {
        try {
            parsed = nlohmann::json::parse(value.get_ref<const std::string&>());
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(tool_error_json("`flow` is a string but not valid JSON: " + std::string(e.what())));
        }
        doc = &parsed;
    }
    auto read = pipeline::model::FlowDoc::from_json_value(*doc);
    if (!read)
        return std::unexpected(tool_error_json(
            "`flow` is not a flow document: " + read.error().with_path() +
            ". Expected {\"nodes\":[{\"id\",\"type\",\u2026}],\"edges\":[{\"from\",\"to\"}],\"flows\":[\u2026]}; "
            "get_flow shows a real one."));
    return std::move(*read);
}

}  // namespace kelm::api::mcp
