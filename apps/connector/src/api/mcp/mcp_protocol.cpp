/*
 * Settles the protocol version of a request, answers the requests that need no tool, and writes an
 * answer out as response text. `request_version` comes first and gives either a version, possibly
 * none, or a finished refusal that should be sent as it is. The version then steers the other two
 * functions, which treat stateless revisions differently. Nothing is kept between calls, and the
 * session is only read.
 */
#include "api/mcp/mcp_protocol.hpp"

#include <vector>

#include "api/mcp/mcp_server_info.hpp"

namespace kelm::api::mcp {
namespace {

constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";

// Points into `message.params`, so the result lives no longer than the message. A `_meta` that is
// not an object counts as absent.
const nlohmann::json* meta_of(const RpcMessage& message) {
    if (!message.params.is_object()) return nullptr;
    auto it = message.params.find("_meta");
    if (it == message.params.end() || !it->is_object()) return nullptr;
    return &*it;
}

std::string join(const std::vector<std::string_view>& names) {
    std::string out;
    for (const auto name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// Revisions are dates written year first, so comparing the text compares the dates; 2026-07-28
// itself already counts.
bool stateless_revision(std::string_view version) {
    return version >= kOwnProtocolVersion;
}

}  // namespace

RequestVersion request_version(const RpcMessage& message, const McpSession* session) {
    const nlohmann::json* meta = meta_of(message);
    const nlohmann::json* asked = nullptr;
    if (meta != nullptr) {
        if (auto it = meta->find(kMetaVersion); it != meta->end()) asked = &*it;
    }
    // Only a missing key lands here. A version that is present but null was found above, and is
    // refused below as malformed.
    if (asked == nullptr) {
        if (session != nullptr) return std::optional<std::string>(session->protocol_version);
        return std::optional<std::string>();
    }
    // A well-formed but unknown version is refused before the other fields are looked at; one that
    // is no string is left for the list below.
    if (asked->is_string() && !negotiate_protocol_version(asked->get_ref<const std::string&>()))
        return RpcAnswer::error(kUnsupportedProtocolVersion, "Unsupported protocol version",
                                nlohmann::json{{"requested", *asked}});
    std::vector<std::string_view> faulty;
    const bool well_formed = asked->is_string();
    // A version of 7 sent without a session has capabilities checked too, so one error can name
    // both fields. Testing `well_formed` first also keeps `get_ref` from throwing on a value that
    // is no string.
    const bool needs_capabilities = session == nullptr && message.method != "server/discover" &&
                                    (!well_formed || stateless_revision(asked->get_ref<const std::string&>()));
    if (!well_formed) faulty.push_back(kMetaVersion);
    if (needs_capabilities) {
        // `meta` cannot be null here, as the version was found in it.
        auto it = meta->find(kMetaCapabilities);
        if (it == meta->end() || !it->is_object()) faulty.push_back(kMetaCapabilities);
    }
    if (!faulty.empty())
        return RpcAnswer::error(kInvalidParams,
                                "request _meta is missing or has malformed required fields: " + join(faulty));
    return std::optional<std::string>(asked->get<std::string>());
}

RpcAnswer answer_protocol_request(const RpcMessage& message, std::string_view version, bool read_only) {
    const std::string& method = message.method;
    if (method == "server/discover") return RpcAnswer::ok(mcp_server_info(read_only));
    if (method == "ping") {
        // Ping exists only for the older revisions; a stateless one gets the same error as an
        // unknown method.
        if (stateless_revision(version)) return RpcAnswer::error(kMethodNotFound, "Method not found");
        return RpcAnswer::ok(nlohmann::json::object());
    }
    // An empty list, not an error: a client that asks learns there are no templates.
    if (method == "resources/templates/list")
        return RpcAnswer::ok(nlohmann::json{{"resourceTemplates", nlohmann::json::array()}});
    if (method == "completion/complete")
        return RpcAnswer::ok(nlohmann::json{{"completion", {{"values", nlohmann::json::array()}}}});
    // No task extension is declared: each task method is unknown, named.
    if (method == "tasks/get" || method == "tasks/update" || method == "tasks/cancel")
        return RpcAnswer::error(kMethodNotFound, method);
    return RpcAnswer::error(kMethodNotFound, "Method not found");
}

std::string rpc_answer_text(const nlohmann::json& id, const RpcAnswer& answer, std::string_view version) {
    if (answer.result) return rpc_result_text(id, *answer.result);
    int code = answer.code;
    // Changes the code on a local copy only; message and data go out as they were.
    if (code == kResourceNotFound && stateless_revision(version)) code = kInvalidParams;
    return rpc_error_text(id, code, answer.message, answer.data ? &*answer.data : nullptr);
}

}  // namespace kelm::api::mcp
