#include "api/mcp/flow_arg.hpp"

#include "api/mcp/tool_outcome.hpp"
#include "core/json_text_reader.hpp"

namespace kelm::api::mcp {

std::expected<pipeline::model::FlowDoc, nlohmann::json> parse_flow_arg(const nlohmann::json& value) {
    nlohmann::json parsed;
    const nlohmann::json* doc = &value;
    if (value.is_string()) {
        // The service's own reader, with its nesting limit: a document of a
        // million brackets would otherwise exhaust the stack when copied.
        auto read = core::parse_json_text(value.get_ref<const std::string&>());
        if (!read)
            return std::unexpected(tool_error_json("`flow` is a string but not valid JSON: " + read.error().message));
        parsed = std::move(*read);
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
