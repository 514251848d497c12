/*
 * Two independent edits on JSON Schema values: one widens a schema until it also admits null, the
 * other sets one named member in place.
 */
#include "core/record_schema.hpp"

namespace kelm::core {

nlohmann::json nullable_schema(nlohmann::json schema) {
    if (schema.is_boolean()) return schema.get<bool>() ? schema : nlohmann::json{{"type", "null"}};
    if (!schema.is_object()) return schema;
    auto admits_null = [](const nlohmann::json& alternatives) {
        for (const auto& a : alternatives)
            if (a.is_object() && a.contains("type") && a["type"] == "null") return true;
        return false;
    };
    // This is already the shape the wrapping below yields, so a second pass returns it untouched.
    if (schema.size() == 1 && schema.contains("anyOf") && schema["anyOf"].is_array() && admits_null(schema["anyOf"]))
        return schema;
    // Tested before "type" because a schema may hold both, and widening "type" alone would leave
    // the combining keyword still refusing null.
    for (const char* combining : {"$ref", "if", "allOf", "anyOf", "oneOf"})
        if (schema.contains(combining))
            return nlohmann::json{{"anyOf", nlohmann::json::array({std::move(schema), {{"type", "null"}}})}};
    if (auto it = schema.find("type"); it != schema.end()) {
        if (it->is_string() && *it != "null") {
            *it = nlohmann::json::array({*it, "null"});
        } else if (it->is_array()) {
            bool has_null = false;
            // Scanning first keeps "null" from being listed twice.
            for (const auto& t : *it) has_null = has_null || t == "null";
            if (!has_null) it->push_back("null");
        }
    }
    return schema;
}

void annotate_schema(nlohmann::json& schema, std::string_view name, nlohmann::json value) {
    if (schema.is_boolean()) schema = nlohmann::json::object();
    schema[std::string(name)] = std::move(value);
}

}  // namespace kelm::core
