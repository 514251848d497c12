// What the MCP endpoint tells every client about itself: the protocol
// versions it knows and how initialize picks one, and the server information
// with its instructions for agents.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelm::api::mcp {

// Ascending; text order is date order.
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                      "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kOwnProtocolVersion = "2026-07-28";
// The newest version that initialize may settle on: revision 2026-07-28
// works without initialize.
inline constexpr std::string_view kNewestInitializeVersion = "2025-11-25";

bool negotiate_protocol_version(std::string_view version);
// The session's version for what initialize asked: an older known version
// as asked, anything else the newest one initialize supports.
std::string_view initialize_version(std::string_view requested);

// The instructions: five paragraphs, and the read-only paragraph after two
// line feeds when `read_only`. Built afresh on every call.
std::string mcp_instructions(bool read_only);

// {"capabilities":…,"instructions":…,"protocolVersion":…,"serverInfo":…}
nlohmann::json mcp_server_info(bool read_only, std::string_view protocol_version = kOwnProtocolVersion);

}  // namespace kelm::api::mcp
