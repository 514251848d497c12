// The five edits the draft tools stage on a working copy of the session's
// draft. Each makes every check before it changes anything, so a failed
// edit leaves the copy to be thrown away; a success returns the tool's own
// result fields.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/mcp/args_flow.hpp"
#include "flow/model/flow_doc.hpp"

namespace kelm::api::mcp {

using EditResult = std::expected<nlohmann::json, std::string>;

// 1 to 128 bytes of UTF-8 without white space or control characters.
bool is_valid_draft_id(std::string_view id);

// {created, updated}
EditResult upsert_draft_nodes(pipeline::model::FlowDoc& doc, const UpsertNodesArgs& args);
// {removed, edges_removed, not_found}
EditResult remove_draft_nodes(pipeline::model::FlowDoc& doc, const RemoveNodesArgs& args);

// The checks `connect` and `disconnect` make on their arguments alone,
// before the engine is asked: the message of the one that fails.
std::optional<std::string> connect_args_problem(const ConnectArgs& args);
std::optional<std::string> disconnect_args_problem(const DisconnectArgs& args);

// {edges_added, already_connected}
EditResult connect_draft(pipeline::model::FlowDoc& doc, const ConnectArgs& args);
// {edges_removed}
EditResult disconnect_draft(pipeline::model::FlowDoc& doc, const DisconnectArgs& args);
// {tab_id}
EditResult create_draft_tab(pipeline::model::FlowDoc& doc, const CreateTabArgs& args);

}  // namespace kelm::api::mcp
