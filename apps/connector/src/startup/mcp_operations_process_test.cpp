// The MCP operations tools as start-up wires them, seen through the running
// service: a record that fails for good is a dead letter the tools list,
// replay and audit with the caller and `via` "mcp"; an approval an approve
// node parked is decided once of two calls at once; the push dead letters
// answer as the route does.
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "startup/startup_test_support.hpp"
#include "test_support/loopback_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using kelm::startup::test_support::read_file;
using nlohmann::json;

// Turns raw HTTP answers into status codes, JSON and tool results. Each Authorization header line
// gets one MCP session, so the operator, editor and viewer act in sessions of their own, while the
// two approval calls made at once share the editor's.
class McpOperationsService : public kelm::startup::test_support::ServiceProcessTest {
protected:
    // "HTTP/1.1 " takes nine characters, so "HTTP/1.1 422 ..." gives "422" at index 9. An answer
    // too short to hold a code, such as an empty one, gives 0, which matches no expected status.
    static int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
    // Without a blank line after the headers the result is JSON null; a body that does not parse
    // gives a discarded value instead of an exception. Neither is an object, so value() on it
    // throws and ends the test.
    static json body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
    }
    // Returns a whole header line with its line break, ready to be joined to other headers; the
    // same text is the key of sessions_. The name given here is what the audit later shows as the
    // actor.
    std::string token(const std::string& name, const std::string& role) {
        const auto made =
            body_of(request("POST", "/api/auth/tokens", bearer(), json{{"name", name}, {"role", role}}.dump()));
        return fmt::format("Authorization: Bearer {}\r\n", made.value("token", ""));
    }
    // The caller's MCP session, opened by its first call.
    std::string session_of(const std::string& auth) {
        // The lock is held across the initialize request, so two first calls with one header
        // cannot open two sessions: the second waits, then finds the stored id.
        std::lock_guard lock(sessions_mu_);
        if (auto it = sessions_.find(auth); it != sessions_.end()) return it->second;
        const json init{{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", "2025-11-25"},
                          {"capabilities", json::object()},
                          {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
        const std::string answer = request("POST", "/mcp", auth + kAccept, init.dump());
        EXPECT_EQ(status_of(answer), 200) << answer;
        std::string id;
        const auto at = answer.find("mcp-session-id: ");
        // The header name with its colon and space is 16 characters, so the id runs from at + 16
        // up to the line break. The search is for the lower-case spelling.
        if (at != std::string::npos) id = answer.substr(at + 16, answer.find("\r\n", at) - at - 16);
        EXPECT_FALSE(id.empty()) << answer;
        return sessions_[auth] = id;
    }
    // One tools/call: the tool's value and whether it is an error.
    std::pair<json, bool> tool(const std::string& auth, const std::string& name, json arguments = json::object()) {
        const json message{{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "tools/call"},
                           {"params", {{"name", name}, {"arguments", std::move(arguments)}}}};
        // session_of has returned and released its lock before this request goes out, so tool
        // calls from two threads can overlap in the service.
        const std::string answer =
            request("POST", "/mcp", auth + kAccept + "Mcp-Session-Id: " + session_of(auth) + "\r\n", message.dump());
        EXPECT_EQ(status_of(answer), 200) << answer;
        // A JSON-RPC error has no "result"; the empty object put in its place leads to the empty
        // content below and is reported as an error.
        const json result = body_of(answer).value("result", json::object());
        const auto& content = result.value("content", json::array());
        if (content.empty()) return {json(), true};
        // The tool's value is JSON written as text inside the first content item, hence the second
        // parse. Text that is not JSON gives a discarded value, not an exception.
        return {json::parse(content[0].value("text", "null"), nullptr, false), result.value("isError", false)};
    }

    // MCP's streamable HTTP transport has the client accept both types on a POST. The helpers
    // parse the body as plain JSON, so they rely on the service not choosing the event stream.
    static constexpr const char* kAccept = "Accept: application/json, text/event-stream\r\n";
    // Guards sessions_, which tool() reaches from several threads.
    std::mutex sessions_mu_;
    std::map<std::string, std::string> sessions_;
};

TEST_F(McpOperationsService, DeadLettersApprovalsAndPushThroughTheTools) {
    // The push endpoint refuses every payload for good.
    kelm::net::testing::LoopbackHttpServer receiver([](const kelm::net::testing::SeenRequest&) {
        return kelm::net::testing::CannedReply{400, R"({"error":"no"})"};
    });
    // The receiver has to exist before this text is built, because its URL goes into the
    // configuration. With the queue enabled the push happens apart from the ingest request.
    const std::string connector = fmt::format(
        "  push_endpoint: {}/ingest\n"
        "  hmac_secret: test-secret\n"
        "  push_queue:\n"
        "    enabled: true\n",
        receiver.url());
    start({write_config("", connector).string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");

    // Three separate paths share one deploy: "bad" ends in a script that throws, "orders" in an
    // approval, "pushed" in the push sink. A source's match is the two last segments of the ingest
    // URL joined by a colon, so /api/ingest/bad/web feeds "bad:web".
    const json flow = json::parse(R"({"nodes":[
        {"id":"bad","type":"source","match":"bad:web"},
        {"id":"boom","type":"transform","on_error":"fail","script":"function transform(r) { throw new Error('boom'); }"},
        {"id":"orders","type":"source","match":"orders:web"},
        {"id":"a","type":"approve","title":"Pay ${order}","key":"${order}","role":"editor"},
        {"id":"pushed","type":"source","match":"pushed:web"},
        {"id":"out","type":"sink","sink":"push"}],
      "edges":[{"id":"e1","from":"bad","to":"boom"},{"id":"e2","from":"orders","to":"a"},
               {"id":"e3","from":"pushed","to":"out"}]})");
    const std::string deployed = request("PUT", "/api/flow", bearer(), json{{"flow", flow}}.dump());
    ASSERT_EQ(status_of(deployed), 200) << deployed;

    // The ingest answers after the flow has run, so the failure shows as 422 and the dead letter
    // can be listed below without polling.
    const std::string failed = request("POST", "/api/ingest/bad/web", bearer(), R"({"n":1})");
    ASSERT_EQ(status_of(failed), 422) << failed;
    ASSERT_EQ(status_of(request("POST", "/api/ingest/orders/web", bearer(), R"({"order":"A-1"})")), 200);

    // The approve node names the role editor, so these tokens cover a caller who may decide and
    // one who may only look, besides the operator who replays.
    const std::string op = token("ops-ana", "operator");
    const std::string editor = token("fin-eda", "editor");
    const std::string viewer = token("line-vic", "viewer");

    // The dead letter: listed, replayed (it fails again), audited.
    const auto [listed, listed_error] = tool(op, "pipeline_dead_letters");
    ASSERT_FALSE(listed_error) << listed.dump();
    // Exactly one: the parked order is no dead letter. The check also has to come before items[0],
    // as indexing a missing key of a const json is undefined.
    ASSERT_EQ(listed.value("total", 0), 1) << listed.dump();
    const auto letter = listed["items"][0]["id"].get<std::int64_t>();
    // The script throws for every record, so this replay must fail as well. The tool call itself
    // succeeds: its error flag is false while "ok" in its value is false.
    const auto [replayed, replay_error] = tool(op, "replay_dead_letter", {{"id", letter}, {"wait_ms", 30000}});
    ASSERT_FALSE(replay_error) << replayed.dump();
    EXPECT_EQ(replayed["ok"], false);
    EXPECT_EQ(replayed["replay"]["result"], "failed");
    const auto [trail, trail_error] = tool(op, "dead_letter_audit", {{"dead_letter_id", letter}});
    ASSERT_FALSE(trail_error) << trail.dump();
    ASSERT_FALSE(trail["items"].empty()) << trail.dump();
    EXPECT_EQ(trail["items"][0]["actor"], "ops-ana");
    EXPECT_EQ(trail["items"][0]["via"], "mcp");
    // No run in this test has this id, which shows how a tool reports a failure: the error flag
    // set, with the HTTP status inside the value.
    const auto [trace, trace_error] = tool(op, "get_trace", {{"invocation_id", 987654321}});
    EXPECT_TRUE(trace_error);
    EXPECT_EQ(trace["http_status"], 404);

    // The approval: two decisions at once, one applies.
    const auto [approvals, approvals_error] = tool(editor, "list_approvals");
    ASSERT_FALSE(approvals_error) << approvals.dump();
    ASSERT_EQ(approvals.value("total", 0), 1) << approvals.dump();
    EXPECT_EQ(approvals["items"][0]["can_decide"], true);
    const auto id = approvals["items"][0]["id"].get<std::int64_t>();
    // launch::async puts each call on its own thread; the default policy could defer them to get()
    // and run them one after the other. list_approvals has already opened the editor's session, so
    // no initialize request delays either call.
    auto first = std::async(std::launch::async, [&] { return tool(editor, "approve_approval", {{"id", id}}); });
    auto second = std::async(std::launch::async, [&] { return tool(editor, "approve_approval", {{"id", id}}); });
    const auto a = first.get();
    const auto b = second.get();
    // Unequal flags mean one success and one refusal. Two successes (false, false) or two refusals
    // (true, true) both fail here.
    EXPECT_NE(a.second, b.second) << a.first.dump() << b.first.dump();
    // Either thread may win, so the refused answer is picked by its error flag.
    const json& refused = a.second ? a.first : b.first;
    EXPECT_EQ(refused["http_status"], 409) << refused.dump();
    const auto [viewed, viewed_error] = tool(viewer, "get_approval", {{"id", id}});
    ASSERT_FALSE(viewed_error) << viewed.dump();
    EXPECT_EQ(viewed["status"], "approved");
    EXPECT_EQ(viewed["can_decide"], false);

    // The refused payload is a push dead letter; a viewer's tool answer is
    // what the route shows a viewer.
    const std::string pushed = request(
        "POST", "/api/ingest/pushed/web", bearer(),
        R"({"machine":{"id":"press-1"},"source":"pushed","status":{"state":"running"},"timestamp":"2024-01-01T00:00:00Z"})");
    ASSERT_EQ(status_of(pushed), 200) << pushed;
    json route;
    // The 200 above only says that the record was taken; the queue delivers it later, so the dead
    // letter has to be polled for. On a time-out `route` keeps the last answer for the failure
    // message.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        route = body_of(get("/api/push/dead", viewer));
        if (route.value("count", 0) > 0) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(route.value("count", 0), 1) << route.dump();
    EXPECT_EQ(route["items"][0]["status"], 400);
    const auto [push, push_error] = tool(viewer, "push_dead_letters");
    ASSERT_FALSE(push_error) << push.dump();
    // Whole values are compared, which works because nothing else is pushed between the last poll
    // and this call, and both use the viewer's token.
    EXPECT_EQ(push, route);
    // An empty id list replays nothing; it does not stand for all dead letters.
    const auto [moved, moved_error] = tool(op, "replay_push_dead", {{"ids", json::array()}});
    EXPECT_EQ(moved, (json{{"replayed", 0}})) << moved.dump();
}

}  // namespace
