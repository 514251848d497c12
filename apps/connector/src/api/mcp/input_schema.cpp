/*
 * Turns a generated argument schema into the one a tool publishes, and holds the fault text and
 * the fatal exit for a schema that fails. Each check guards the next step: the value must be an
 * object before a key is looked up, and `type` a string before its text is quoted.
 */
#include "api/mcp/input_schema.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/json_writer.hpp"

namespace kelm::api::mcp {

Result<nlohmann::json> publish_input_schema(nlohmann::json generated) {
    if (!generated.is_object())
        return fail("Schema serialization produced non-object value: expected JSON object but got " +
                    core::to_json_text(generated));
    const auto type = generated.find("type");
    if (type == generated.end())
        return fail(
            "Schema is missing 'type' field. MCP specification requires inputSchema to have root type 'object'.");
    if (!type->is_string())
        return fail("Schema 'type' field has unexpected format: " + core::to_json_text(*type) +
                    ". Expected \"object\".");
    if (*type != "object")
        return fail("MCP specification requires tool inputSchema to have root type 'object', but found '" +
                    type->get<std::string>() + "'.");
    // Erasing a missing key does nothing, so a schema without a title passes too. Only the root's
    // keys go; nested descriptions stay.
    generated.erase("title");
    generated.erase("description");
    return generated;
}

std::string invalid_input_schema(std::string_view tool, std::string_view error) {
    return "Invalid input schema for tool '" + std::string(tool) + "': " + std::string(error);
}

void schema_fault(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

}  // namespace kelm::api::mcp
