// The class of an MCP tool: what it does to the system. It alone decides the
// four annotation hints a client sees and whether the tool is offered while
// MCP is read-only.
#pragma once

#include <cstdint>

namespace kelm::api::mcp {

enum class ToolEffect : std::uint8_t { Read, ReadExternal, ReadDraft, Stage, Create, Update, Remove, Act };

struct ToolHints {
    bool read_only = false;
    bool destructive = false;
    bool idempotent = false;
    bool open_world = false;
};

constexpr ToolHints tool_hints(ToolEffect effect) {
    switch (effect) {
        case ToolEffect::Read: return {true, false, true, false};
        case ToolEffect::ReadExternal: return {true, false, true, true};
        case ToolEffect::ReadDraft: return {true, false, true, false};
        case ToolEffect::Stage: return {false, false, true, false};
        case ToolEffect::Create: return {false, false, false, false};
        case ToolEffect::Update: return {false, true, true, false};
        case ToolEffect::Remove: return {false, true, true, false};
        case ToolEffect::Act: return {false, true, false, true};
    }
    return {};
}

// Reading the draft is session state, so only the first two classes stay
// offered in read-only mode.
constexpr bool offered_when_read_only(ToolEffect effect) {
    return effect == ToolEffect::Read || effect == ToolEffect::ReadExternal;
}

}  // namespace kelm::api::mcp
