/*
 * Parses service text without throwing, so malformed JSON becomes a string body under the same
 * status.
 */
#include "api/mcp/tool_frame.hpp"

namespace kelm::api::mcp {

ApiReply reply_of_text(int status, std::string_view text) {
    auto body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded()) body = std::string(text);
    return ApiReply{status, std::move(body)};
}

}  // namespace kelm::api::mcp
