/*
 * Writes one catalogue entry as the JSON object a client sees, with the four hints derived from
 * the tool's effect, either into a writer the caller already has open or as a text of its own.
 */
#include "api/mcp/tool_catalogue.hpp"
#include "core/json_writer.hpp"

namespace kelm::api::mcp {

void write_tool_entry(core::JsonWriter& w, const ToolEntry& tool) {
    const ToolHints hints = tool_hints(tool.effect);
    w.begin_object();
    w.key("name");
    w.string(tool.name);
    w.key("description");
    w.string(tool.description);
    w.key("inputSchema");
    // The entry must point at a schema, since it is dereferenced unconditionally.
    w.value(*tool.input_schema);
    w.key("annotations");
    w.begin_object();
    w.key("readOnlyHint");
    w.boolean(hints.read_only);
    w.key("destructiveHint");
    w.boolean(hints.destructive);
    w.key("idempotentHint");
    w.boolean(hints.idempotent);
    w.key("openWorldHint");
    w.boolean(hints.open_world);
    w.end_object();
    w.end_object();
}

std::string tool_entry_json_text(const ToolEntry& tool) {
    std::string out;
    core::JsonWriter w(out);
    write_tool_entry(w, tool);
    return out;
}

}  // namespace kelm::api::mcp
