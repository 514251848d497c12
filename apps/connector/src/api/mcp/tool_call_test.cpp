// tools/list and tools/call through the router with named tokens of every
// role over real identity and audit stores: the role and read-only filters,
// the refusals in their order, the audit rows, the log line, and a call
// whose client goes away while its handler waits.
#include "api/mcp/tool_call.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_test_support.hpp"
#include "api/mcp/mcp_rpc.hpp"
#include "api/mcp/mcp_server.hpp"
#include "api/mcp/tool_catalogue.hpp"
#include "api/mcp/tool_policy.hpp"
#include "core/log_capture_test_support.hpp"
#include "flow/records/on_pool.hpp"

namespace kelm::api::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// What an injected handler saw and answers.
struct FakeTools {
    // Empty means that no call got past the checks, which is how the refusal tests prove the
    // handler was not started.
    std::vector<std::pair<std::string, ArgEntries>> calls;
    ToolOutcome answer = ToolOutcome::success(json{{"ok", true}});
    // Runs before the answer and stands for a handler that adds to its audit note.
    std::function<void(AuditCtx&)> note;

    ToolDispatch dispatch() {
        // The handler captures `this`, so the FakeTools object must outlive the calls made through
        // it.
        return [this](std::string_view name, ArgEntries args, ToolContext& context) -> asio::awaitable<ToolOutcome> {
            // The name arrives as a view and is copied, since the record is read after the call
            // has ended.
            calls.emplace_back(std::string(name), std::move(args));
            if (note) note(*context.audit_note);
            co_return answer;
        };
    }
};

// A test calls make() first, as the router is created there, and then sends messages as one of the
// named roles. The stores come from the fixture, so rows add up when a test makes several routers.
class ToolCalls : public testing::GuardFixture {
protected:
    // An editor's deploy_flow call whose client goes away once its handler
    // says it waits; `after_leaving` runs next. The reply that was made.
    http::Reply deploy_whose_client_leaves(std::future<void> waiting, const std::function<void()>& after_leaving = {}) {
        auto request = rpc(tool_call("deploy_flow", json{{"flow", json::object()}}), "editor");
        std::optional<http::HeadDecision> head;
        // The head goes to the router before the body, as in a real exchange, and must pass
        // without an early reply.
        router_->on_head(request, [&](http::HeadDecision d) { head = std::move(d); });
        EXPECT_TRUE(head && !head->reply);
        // The reply may be made on the thread that runs the call, so it is handed over through a
        // promise.
        std::promise<http::Reply> replied;
        router_->handle(request, [&](http::Reply r) { replied.set_value(std::move(r)); });
        // Holds the cancel back until the handler is running. Sent earlier, it could end the call
        // before the handler had noted anything, and the row would lack the detail under test.
        waiting.wait();
        request.cancellation->cancel();
        // Lets a test release a handler that is blocked until the client has gone.
        if (after_leaving) after_leaving();
        // Blocks until the router replies, so the call's executor needs a thread of its own that
        // is already running.
        return replied.get_future().get();
    }
    // The read-only flag is given to both the MCP server and the router, so the two agree in each
    // test.
    void make(bool read_only, ToolDispatch dispatch = {}, std::optional<asio::any_io_executor> tools = {}) {
        McpServerOptions mcp;
        mcp.read_only = read_only;
        mcp.dispatch = std::move(dispatch);
        mcp.tools = std::move(tools);
        RouterOptions options;
        options.security = security_;
        options.state = std::make_shared<ApiStateData>();
        options.mcp_enabled = true;
        options.mcp_read_only = read_only;
        options.mcp = std::make_shared<McpServer>(std::move(mcp));
        router_ = std::make_shared<Router>(std::move(options));
    }

    http::Request rpc(const json& message, const std::string& role) {
        // The request id and the peer address set here are the values that the audit rows are
        // later expected to repeat.
        auto request = testing::make_request(
            "POST", "/mcp",
            {bearer_of(tokens_.at(role)), {"Content-Type", "application/json"}, {"X-Request-Id", "req-42"}},
            message.dump());
        request.peer_address = "192.0.2.10";
        return request;
    }
    json send(const json& message, const std::string& role = "viewer") {
        auto request = rpc(message, role);
        auto r = testing::exchange(*router_, request).response;
        // Refused tools and protocol errors also arrive with status 200; the failure is told in
        // the JSON body.
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
    static json message(std::string method, json params) {
        return json{{"jsonrpc", "2.0"},
                    {"id", 3},
                    {"method", std::move(method)},
                    {"params", [&] {
                         // `params` is this function's own copy, so adding the metadata leaves the
                         // caller's value alone.
                         params["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2025-11-25"},
                                            {"io.modelcontextprotocol/clientCapabilities", json::object()}};
                         return params;
                     }()}};
    }
    static json tool_call(const std::string& name, std::optional<json> arguments = std::nullopt) {
        json params{{"name", name}};
        // Leaving the argument out omits the key, while json(nullptr) sends an explicit null. Both
        // forms are tested.
        if (arguments) params["arguments"] = *arguments;
        return message("tools/call", params);
    }
    // The call's result and the one JSON value of its text item.
    static std::pair<json, json> result_of(const json& reply) {
        const json& result = reply.at("result");
        // The two members are `content` and `isError`; a further one would fail here.
        EXPECT_EQ(result.size(), 2u) << result.dump();
        EXPECT_EQ(result.at("content").size(), 1u);
        EXPECT_EQ(result.at("content").at(0).at("type"), "text");
        // The tool's value travels as JSON text inside the JSON reply, so it is parsed a second
        // time.
        return {result, json::parse(result.at("content").at(0).at("text").get<std::string>())};
    }
    std::vector<std::string> listed(const std::string& role) {
        std::vector<std::string> names;
        const json reply = send(message("tools/list", json::object()), role);
        for (const json& tool : reply.at("result").at("tools")) names.push_back(tool.at("name"));
        return names;
    }
};

// Each pair holds the number of tools listed normally and when read-only: an admin sees 107 and
// 61, so the setting hides 46. Adding a tool or changing its role or effect moves these numbers.
TEST_F(ToolCalls, EachRoleListsItsToolsInCatalogueOrder) {
    const std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> cases = {
        {"viewer", {62, 55}}, {"operator", {84, 56}}, {"editor", {103, 59}}, {"admin", {107, 61}}};
    std::vector<std::string> catalogue;
    for (const ToolEntry& tool : build_tool_list()) catalogue.emplace_back(tool.name);
    for (const bool read_only : {false, true}) {
        make(read_only);
        for (const auto& [role, counts] : cases) {
            SCOPED_TRACE(role + (read_only ? " read-only" : ""));
            const auto names = listed(role);
            EXPECT_EQ(names.size(), read_only ? counts.second : counts.first);
            std::size_t at = 0;
            // `at` moves forward only, so the listed names must form a subsequence of the
            // catalogue. With a catalogue A, B, C and a list C, A, the search for A starts at C,
            // runs off the end and fails.
            for (const auto& name : names) {
                while (at < catalogue.size() && catalogue[at] != name) ++at;
                EXPECT_LT(at, catalogue.size()) << name << " out of catalogue order";
            }
            // get_draft is listed for all four roles, viewer included, and for none of them when
            // read-only.
            const bool has_draft = std::find(names.begin(), names.end(), "get_draft") != names.end();
            EXPECT_EQ(has_draft, !read_only);
        }
    }
}

// The cases fix the order of the checks by failing more than one at once. A viewer's deploy on a
// read-only connector gets the read-only message and no row, so the role was not looked at yet.
TEST_F(ToolCalls, RefusalsInTheirOrderWithTheirRows) {
    struct Case {
        const char* name;
        bool read_only;
        std::string role;
        std::string tool;
        json expected;                      // the text item's value
        std::optional<std::string> action;  // the denied row's, when one is written
    };
    // `Deploy_flow` with a capital shows that names are matched exactly, since it is unknown and
    // not refused as a change. get_config has no audit action, so its denial is recorded as
    // access.denied.
    const std::vector<Case> cases = {
        {"unknown name",
         false,
         "admin",
         "no_such_tool",
         {{"ok", false}, {"error", "unknown tool `no_such_tool`"}},
         std::nullopt},
        {"unknown name, read-only",
         true,
         "admin",
         "Deploy_flow",
         {{"ok", false}, {"error", "unknown tool `Deploy_flow`"}},
         std::nullopt},
        {"read-only before the role check",
         true,
         "viewer",
         "deploy_flow",
         {{"ok", false},
          {"error", "`deploy_flow` changes state and this connector is read-only (connector.mcp.read_only)"}},
         std::nullopt},
        {"viewer deploys",
         false,
         "viewer",
         "deploy_flow",
         {{"ok", false},
          {"error", "`deploy_flow` requires the editor role (you are viewer)"},
          {"required_role", "editor"}},
         "flow.deploy"},
        {"viewer reads the configuration",
         false,
         "viewer",
         "get_config",
         {{"ok", false},
          {"error", "`get_config` requires the admin role (you are viewer)"},
          {"required_role", "admin"}},
         "access.denied"},
        {"operator installs a package",
         false,
         "operator",
         "install_package",
         {{"ok", false},
          {"error", "`install_package` requires the admin role (you are operator)"},
          {"required_role", "admin"}},
         "package.install"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        make(c.read_only, tools.dispatch());
        const core::test_support::LogCapture log("kelm_loom::api::mcp");
        // The cases share one audit store, so each compares with the count before its own call.
        const std::size_t rows_before = audit_rows().size();
        const auto [result, value] = result_of(send(tool_call(c.tool), c.role));
        EXPECT_EQ(result.at("isError"), true);
        EXPECT_EQ(value, c.expected);
        EXPECT_TRUE(tools.calls.empty());
        // The log line belongs to calls that reached their handler; a refusal leaves none.
        EXPECT_TRUE(log.lines().empty());
        const auto rows = audit_rows();
        if (!c.action) {
            EXPECT_EQ(rows.size(), rows_before);
            continue;
        }
        ASSERT_EQ(rows.size(), rows_before + 1);
        // The newest row comes first, so the front is the one this call has just written.
        const json& row = rows.front();
        EXPECT_EQ(row.at("action"), *c.action);
        EXPECT_EQ(row.at("result"), "denied");
        // The fixture's tokens are named after their role, as in `viewer-bot`.
        EXPECT_EQ(row.at("actor"), c.role + "-bot");
        EXPECT_EQ(row.at("actor_kind"), "token");
        EXPECT_EQ(row.at("role"), c.role);
        EXPECT_EQ(row.at("method"), "MCP");
        EXPECT_EQ(row.at("path"), "/mcp tools/call " + c.tool);
        EXPECT_EQ(row.at("request_id"), "req-42");
        EXPECT_EQ(row.at("ip"), "192.0.2.10");
        EXPECT_TRUE(row.at("status").is_null());
        EXPECT_TRUE(row.at("target").is_null());
        // Compared as a whole, so an extra key in the detail would fail as well.
        EXPECT_EQ(row.at("detail"),
                  json({{"via", "mcp"}, {"tool", c.tool}, {"required_role", c.expected.at("required_role")}}));
    }
}

// The router always attaches a caller; without one, the name and the
// read-only checks still come first.
TEST_F(ToolCalls, ACallWithoutAPrincipalIsNotAuthenticated) {
    struct Case {
        bool read_only;
        std::string tool;
        std::string text;
    };
    const std::vector<Case> cases = {
        {false, "get_status", R"({"error":"not authenticated","ok":false})"},
        {true, "deploy_flow",
         R"x({"error":"`deploy_flow` changes state and this connector is read-only (connector.mcp.read_only)","ok":false})x"},
        {false, "nope", R"({"error":"unknown tool `nope`","ok":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        FakeTools tools;
        // With no audit log set, no rows are written, and with no caller the role check is not
        // reached.
        ToolCallEnv env;
        env.read_only = c.read_only;
        env.dispatch = tools.dispatch();
        ToolCallRequest request;
        request.name = c.tool;
        asio::io_context io;
        json out;
        // The exception is ignored here because a throwing call would leave `out` without an
        // `isError` to read, and the next check would fail.
        asio::co_spawn(io, call_tool(std::move(request), env), [&](std::exception_ptr, json r) { out = std::move(r); });
        // Returns once the call has completed, so no other thread is needed and `out` can be read
        // directly.
        io.run();
        EXPECT_EQ(out.at("isError"), true);
        // The text is compared literally. The library keeps object keys sorted, which puts "error"
        // before "ok".
        EXPECT_EQ(out.at("content").at(0).at("text"), c.text);
        EXPECT_TRUE(tools.calls.empty());
    }
}

// Absent and null arguments both reach the handler as an empty list. The third call carries a
// recognisable value, which must arrive unchanged and be missing from the log.
TEST_F(ToolCalls, ArgumentsReachTheHandlerAndNeverTheLog) {
    FakeTools tools;
    make(false, tools.dispatch());
    const core::test_support::LogCapture log("kelm_loom::api::mcp");
    send(tool_call("get_status"));
    send(tool_call("get_status", json(nullptr)));
    send(tool_call("get_status", json{{"secret", "hunter2"}}));
    ASSERT_EQ(tools.calls.size(), 3u);
    EXPECT_TRUE(tools.calls[0].second.empty());
    EXPECT_TRUE(tools.calls[1].second.empty());
    EXPECT_EQ(tools.calls[2].second, (ArgEntries{{"secret", json("hunter2")}}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        // The check stops at `ms=` because the duration differs from run to run.
        EXPECT_TRUE(line.starts_with("info: mcp tool call tool=get_status actor=viewer-bot ok=true ms=")) << line;
        EXPECT_EQ(line.find("hunter2"), std::string::npos);
    }
    // Arguments that are not an object are a protocol error.
    const json refused = send(tool_call("get_status", json("text")));
    // The refusal is a JSON-RPC `error` and not a tool result with `isError`, and the handler's
    // count stays at three.
    EXPECT_EQ(refused.at("error").at("code"), kInvalidParams);
    EXPECT_EQ(tools.calls.size(), 3u);
}

TEST_F(ToolCalls, CompletedRowsCarryTheNoteAndTheErrorCutToTwoHundredCharacters) {
    std::string long_error;
    // Each character takes two bytes, so the text has 250 characters in 500 bytes. The row keeps
    // 200 characters, which is why the expected text is the first 400 bytes; a cut at 200 bytes
    // would fail.
    for (int i = 0; i < 250; ++i) long_error += "\xC3\xA9";  // é
    struct Case {
        const char* name;
        ToolOutcome answer;
        std::optional<std::string> noted_error;
        std::string result;
        std::optional<std::string> error;  // the row's detail "error"
    };
    // The value with the number 5 as its error has no text to quote, so the row falls back to
    // "tool error". The last case succeeds for the client but is recorded as an error because of
    // the note.
    const std::vector<Case> cases = {
        {"success", ToolOutcome::success(json{{"ok", true}}), std::nullopt, "ok", std::nullopt},
        {"handler error", ToolOutcome::error(json{{"ok", false}, {"error", long_error}}), std::nullopt, "error",
         long_error.substr(0, 400)},
        {"error value without text", ToolOutcome::error(json{{"ok", false}, {"error", 5}}), std::nullopt, "error",
         "tool error"},
        {"success with a noted error", ToolOutcome::success(json{{"ok", true}}), "half done", "error", "half done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        tools.answer = c.answer;
        tools.note = [&](AuditCtx& note) {
            note.set("version", 7);
            // Tries to replace a key that the row sets itself; the expected detail below still
            // names deploy_flow.
            note.set("tool", "overwritten");
            if (c.noted_error) note.set_error(*c.noted_error);
        };
        make(false, tools.dispatch());
        const auto [result, value] =
            result_of(send(tool_call("deploy_flow", json{{"flow", json::object()}}), "editor"));
        EXPECT_EQ(result.at("isError"), c.answer.is_error);
        // The client gets the handler's value in full; the cut applies to the audit row alone.
        EXPECT_EQ(value, c.answer.value);
        const json row = audit_rows().front();
        EXPECT_EQ(row.at("action"), "flow.deploy");
        EXPECT_EQ(row.at("result"), c.result);
        EXPECT_EQ(row.at("path"), "/mcp tools/call deploy_flow");
        EXPECT_TRUE(row.at("status").is_null());
        json detail{{"version", 7}, {"via", "mcp"}, {"tool", "deploy_flow"}};
        if (c.error) detail["error"] = *c.error;
        EXPECT_EQ(row.at("detail"), detail);
    }
}

// Both calls are allowed and reach the handler, so the missing rows come from the tools having no
// audit action and not from a refusal.
TEST_F(ToolCalls, AToolWithoutAnActionWritesNoRow) {
    FakeTools tools;
    make(false, tools.dispatch());
    const std::size_t before = audit_rows().size();
    send(tool_call("send_ingest", json{{"source", "s"}}), "operator");
    send(tool_call("get_status"), "viewer");
    EXPECT_EQ(audit_rows().size(), before);
    EXPECT_EQ(tools.calls.size(), 2u);
}

TEST_F(ToolCalls, ADeployWhoseClientGoesAwayIsStillAuditedAndNotAnswered) {
    asio::io_context io;
    // Keeps io.run() from returning while there is no work yet, as the thread starts before the
    // first request.
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::promise<void> waiting;
    ToolDispatch dispatch = [&](std::string_view, ArgEntries, ToolContext& context) -> asio::awaitable<ToolOutcome> {
        // Noted before the wait, so finding version 3 in the row shows that the note survives the
        // handler's exception.
        context.audit_note->set("version", 3);
        // The timer has no reachable expiry, so only the cancellation can end this wait.
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        waiting.set_value();
        co_await forever.async_wait(asio::use_awaitable);
        ADD_FAILURE() << "the handler ran on after its client went away";
        co_return ToolOutcome::success(json::object());
    };
    make(false, std::move(dispatch), io.get_executor());
    const core::test_support::LogCapture log("kelm_loom::api::mcp");
    const http::Reply reply = deploy_whose_client_leaves(waiting.get_future());

    // Dropping the guard lets run() end when its work is done, and the join makes sure that
    // nothing is still running when the results are checked.
    guard.reset();
    runner.join();
    const auto& response = std::get<http::Response>(reply);
    // The reply that closes the exchange must not carry a JSON-RPC answer, as there is no client
    // left to read one.
    EXPECT_EQ(response.body.find("jsonrpc"), std::string::npos) << response.body;
    // The handler's exception leaves the call before the log line, though its audit row is still
    // written.
    EXPECT_TRUE(log.lines().empty());
    const json row = audit_rows().front();
    EXPECT_EQ(row.at("action"), "flow.deploy");
    EXPECT_EQ(row.at("result"), "error");
    EXPECT_EQ(row.at("detail"), json({{"version", 3},
                                      {"via", "mcp"},
                                      {"tool", "deploy_flow"},
                                      {"error", "the client went away before the call finished"}}));
}

TEST_F(ToolCalls, ADeployThatFinishesAfterItsClientWentAwayIsAuditedAsItEnded) {
    // The handler's last wait (blocking work on the pool) does not end when
    // the client goes away; the change is made all the same.
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    // The blocking step needs a thread apart from the io thread: it waits for work posted to the
    // strand, which the io thread must be free to run.
    asio::thread_pool pool(1);
    std::promise<void> waiting;
    std::promise<void> cancelled;
    ToolDispatch dispatch = [&](std::string_view, ArgEntries, ToolContext& context) -> asio::awaitable<ToolOutcome> {
        context.audit_note->set("version", 4);
        const auto strand = co_await asio::this_coro::executor;
        co_await pipeline::records::on_pool(pool.get_executor(), [&] {
            // The order is forced in steps: the handler reports that it blocks, the test cancels
            // and sets `cancelled`, and only then does the work go on.
            waiting.set_value();
            cancelled.get_future().wait();
            // Behind the cancellation the client's going away posted to the call's strand.
            std::promise<void> emitted;
            // Posted after the cancel, so once it has run, the cancellation has reached the call
            // before the handler's wait returns.
            asio::post(strand, [&] { emitted.set_value(); });
            emitted.get_future().wait();
            return 0;
        });
        co_return ToolOutcome::success(json{{"deployed", true}});
    };
    make(false, std::move(dispatch), io.get_executor());
    (void)deploy_whose_client_leaves(waiting.get_future(), [&] { cancelled.set_value(); });

    // The io thread is joined before the pool, when the call has ended and its pool work has
    // returned.
    guard.reset();
    runner.join();
    pool.join();
    const auto rows = audit_rows();
    // Exactly one row: a finished change must not be recorded a second time as a dropped call.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().at("action"), "flow.deploy");
    // The result is "ok" although the client had left, because the handler returned normally. In
    // the test before, the wait threw and the row says "error".
    EXPECT_EQ(rows.front().at("result"), "ok");
    EXPECT_EQ(rows.front().at("detail").at("version"), 4);
}

}  // namespace
}  // namespace kelm::api::mcp
