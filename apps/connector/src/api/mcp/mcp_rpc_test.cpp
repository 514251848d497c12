// The endpoint's JSON-RPC reader: what it keeps of a message (the arguments
// as written, repeats included) and how it tells text that is no JSON from
// JSON that is no message.
#include "api/mcp/mcp_rpc.hpp"

#include <gtest/gtest.h>

namespace kelm::api::mcp {
namespace {

// The repeated "to" is the point of the body: a JSON object would keep only "c", while the entries
// must show "b", "from" and "c" in the order written.
TEST(McpRpcReader, KeepsArgumentsAsWritten) {
    auto read = read_rpc_message(
        R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"connect",)"
        R"("arguments":{"to":"b","from":"a","to":"c"},"_meta":{"k":1}}})");
    ASSERT_TRUE(std::holds_alternative<RpcMessage>(read));
    const auto& m = std::get<RpcMessage>(read);
    EXPECT_EQ(m.kind, RpcMessage::Kind::Request);
    EXPECT_EQ(m.id, "c1");
    EXPECT_EQ(m.method, "tools/call");
    ASSERT_TRUE(m.arguments.has_value());
    const ArgEntries expected = {{"to", "b"}, {"from", "a"}, {"to", "c"}};
    EXPECT_EQ(*m.arguments, expected);
    // The other params are read as ordinary JSON, including "_meta", which comes after the
    // arguments and so proves that reading resumes at the right place behind them.
    EXPECT_EQ(m.params["name"], "connect");
    EXPECT_EQ(m.params["_meta"]["k"], 1);
    // Held once: the params keep only the place of an object's members.
    EXPECT_EQ(m.params["arguments"], nlohmann::json::object());

    // Arguments that are no object are left to the tool call to refuse.
    auto listed = std::get<RpcMessage>(
        read_rpc_message(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":[1]}})"));
    // No entries are kept for a list, and the value itself stays in the params, where the server
    // can see its kind and refuse it.
    EXPECT_FALSE(listed.arguments.has_value());
    EXPECT_EQ(listed.params["arguments"], nlohmann::json::array({1}));
}

TEST(McpRpcReader, KindsAndRefusals) {
    struct Case {
        const char* body;
        int code;  // 0: a message
        // Compared only for bodies that make a message; the refusal rows leave it at its default.
        RpcMessage::Kind kind = RpcMessage::Kind::Request;
    };
    // The parse errors include text after a complete object and a fault deep inside the arguments
    // of an otherwise good request. Nearly alike rows mark the border between the codes: "[1, " is
    // broken JSON, "[]" is sound JSON of the wrong shape. The refused objects cover a missing
    // version, ids of the wrong type, no method, and members that do not go together.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 0, RpcMessage::Kind::Request},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 0, RpcMessage::Kind::Notification},
        {R"({"jsonrpc":"2.0","id":1,"result":{}})", 0, RpcMessage::Kind::Response},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})", 0, RpcMessage::Kind::Response},
        {"", kParseError},
        {"{", kParseError},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", kParseError},
        {R"([1, )", kParseError},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"arguments":{"a":}}})", kParseError},
        {"[]", kInvalidRequest},
        {"17", kInvalidRequest},
        {R"({"id":1,"method":"ping"})", kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":1})", kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{}})", kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","result":{}})", kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})", kInvalidRequest},
    };
    for (const auto& c : cases) {
        auto read = read_rpc_message(c.body);
        if (c.code == 0) {
            // The streamed text is evaluated only when the assertion fails, that is, when the
            // variant does hold an error; otherwise the std::get in it would throw.
            ASSERT_TRUE(std::holds_alternative<RpcMessage>(read)) << c.body << ": " << std::get<RpcError>(read).message;
            EXPECT_EQ(std::get<RpcMessage>(read).kind, c.kind) << c.body;
        } else {
            // Has to stop the test on failure, since the next line takes the error out of the
            // variant.
            ASSERT_TRUE(std::holds_alternative<RpcError>(read)) << c.body;
            EXPECT_EQ(std::get<RpcError>(read).code, c.code) << c.body;
        }
    }
}

TEST(McpRpcReader, TheCalledToolNameIsReadWithoutTheRestOfTheMessage) {
    // Member order must not matter, so one row puts "params" first and hides a decoy "name" in the
    // arguments. The remaining rows give no name: it is missing or a number, the method is another
    // one or a list, the text breaks off after the name, the message sits in a batch, or the body
    // is empty.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"import_lookup_csv","arguments":{}}})",
         "import_lookup_csv"},
        {R"({"params":{"arguments":{"name":"x"},"name":"deploy_flow"},"method":"tools/call"})", "deploy_flow"},
        {R"({"method":"tools/call","params":{"arguments":{}}})", std::nullopt},
        {R"({"method":"ping","params":{"name":"import_lookup_csv"}})", std::nullopt},
        {R"({"method":"tools/call","params":{"name":7}})", std::nullopt},
        {R"({"method":["tools/call"],"params":{"name":"import_lookup_csv"}})", std::nullopt},
        {R"({"method":"tools/call","params":{"name":"import_lookup_csv")", std::nullopt},
        {R"([{"method":"tools/call","params":{"name":"import_lookup_csv"}}])", std::nullopt},
        {"", std::nullopt},
    };
    // Comparing optionals tells "no name" from an empty name.
    for (const auto& [body, name] : cases) EXPECT_EQ(called_tool_name(body), name) << body;
}

}  // namespace
}  // namespace kelm::api::mcp
