// Fuzz target for the endpoint's JSON-RPC reader: any body gives a message
// or an error, never a fault; a parse error exactly when the body is not
// JSON; the kept arguments agree with the params object; and a message's
// own answer texts read back as responses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/mcp/mcp_rpc.hpp"
#include "core/json_text_reader.hpp"

namespace {

using namespace kelm::api::mcp;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "mcp_rpc_fuzz: %s\n", what);
    std::abort();
}

void check_answer_reads_back(const std::string& text) {
    auto back = read_rpc_message(text);
    const auto* message = std::get_if<RpcMessage>(&back);
    if (message == nullptr || message->kind != RpcMessage::Kind::Response) fault("an answer does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const bool is_json = kelm::core::parse_json_text(body).has_value();
    auto read = read_rpc_message(body);
    if (const auto* error = std::get_if<RpcError>(&read)) {
        if ((error->code == kParseError) == is_json) fault("parse error and JSON validity disagree");
        if (error->code != kParseError && error->code != kInvalidRequest) fault("unexpected error code");
        if (!error->id.is_null() && !error->id.is_string() && !error->id.is_number_integer()) fault("bad id");
        return 0;
    }
    if (!is_json) fault("a message read from text that is not JSON");
    const auto& message = std::get<RpcMessage>(read);
    if (message.kind == RpcMessage::Kind::Request) {
        if (message.id.is_null()) fault("a request without an id");
        check_answer_reads_back(rpc_result_text(message.id, nlohmann::json::object()));
        check_answer_reads_back(rpc_error_text(message.id, kMethodNotFound, "Method not found"));
    }
    if (message.arguments) {
        const auto& args = message.params.at("arguments");
        if (args != nlohmann::json::object()) fault("entries kept for arguments that are no object, or kept twice");
    }
    return 0;
}
