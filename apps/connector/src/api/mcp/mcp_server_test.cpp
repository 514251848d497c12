// The MCP endpoint through the router, as the HTTP server drives it: named
// tokens over real identity stores, sessions made by initialize and bound to
// their caller, the version rules, the protocol defaults and the transport's
// answers.
#include "api/mcp/mcp_server.hpp"

#include <gtest/gtest.h>

#include "api/api_test_support.hpp"
#include "api/mcp/mcp_rpc.hpp"
#include "api/mcp/mcp_server_info.hpp"

namespace kelm::api::mcp {
namespace {

using nlohmann::json;
using testing::header_of;

// Runs requests through a real Router and McpServer built over the identity stores of the base
// fixture. A test has to call mcp_router() before call(), post() or initialize(), as these
// dereference router_.
class McpEndpoint : public testing::GuardFixture {
protected:
    // Replaces both the server and the router, so sessions opened before a second call are gone
    // with the old server. An empty `standby` leaves the router without a gate.
    Router& mcp_router(bool read_only = false, bool enabled = true,
                       std::function<std::optional<http::Response>(const http::Request&)> standby = {}) {
        McpServerOptions mcp;
        mcp.read_only = read_only;
        // Much shorter than the default of 28'800 seconds; the idle test steps its clock by 599
        // and 600 seconds around this value.
        mcp.session_idle = std::chrono::seconds(600);
        // The server reads the fixture's clock through `this`, so a test ages sessions by adding
        // to clock_ instead of waiting.
        mcp.clock = [this] { return clock_; };
        server_ = std::make_shared<McpServer>(std::move(mcp));
        RouterOptions options;
        options.security = security_;
        options.state = std::make_shared<ApiStateData>();
        options.mcp_enabled = enabled;
        // The router and the server each have their own read-only option, and both are set from
        // the one argument so that they agree.
        options.mcp_read_only = read_only;
        options.mcp = server_;
        options.standby_gate = std::move(standby);
        router_ = std::make_shared<Router>(std::move(options));
        return *router_;
    }

    // `role` is a key of tokens_, not necessarily a role name: a test may store a token under a
    // label of its own and pass that. An unknown key throws from at(). The result holds the
    // response and also the body limit that was set at the head.
    testing::Exchange call(std::string method, std::string body, std::vector<http::Header> headers,
                           const std::string& role = "viewer", std::string target = "/mcp") {
        headers.push_back(bearer_of(tokens_.at(role)));
        headers.push_back({"Content-Type", "application/json"});
        auto request = testing::make_request(std::move(method), std::move(target), std::move(headers), std::move(body));
        return testing::exchange(*router_, request);
    }
    // For well-formed messages only, since it takes parsed JSON; malformed bodies have to go
    // through call() as raw text.
    http::Response post(const json& message, std::vector<http::Header> headers = {}, const std::string& role = "viewer") {
        return call("POST", message.dump(), std::move(headers), role).response;
    }
    // Initializes a session; its id.
    std::string initialize(const std::string& role = "viewer", std::string_view version = "2025-11-25") {
        auto r = post(init_request(version), {}, role);
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and this
        // function returns a string. After a failure the test goes on with whatever header_of
        // gives.
        EXPECT_EQ(r.status, 200) << r.body;
        return header_of(r, "mcp-session-id");
    }
    static json init_request(std::string_view version) {
        return json{{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "initialize"},
                    {"params",
                     {{"protocolVersion", version},
                      {"capabilities", json::object()},
                      {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
    }
    // A null `params` leaves the member out altogether, which differs from sending "params":null.
    // The default id 7 is the one written into the literal replies of the tests below, so changing
    // it breaks them.
    static json request(std::string method, json params = nullptr, json id = 7) {
        json m{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", std::move(method)}};
        if (!params.is_null()) m["params"] = std::move(params);
        return m;
    }
    static http::Header session(const std::string& id) { return {"mcp-session-id", id}; }
    // json::parse throws on an empty body, so this is not for the 202 answers.
    static json body(const http::Response& r) { return json::parse(r.body); }

    std::shared_ptr<McpServer> server_;
    std::chrono::steady_clock::time_point clock_{std::chrono::hours(1)};
};

TEST_F(McpEndpoint, InitializeNegotiatesTheVersionAndOpensASession) {
    mcp_router();
    // Pairs of the version asked for and the version settled on. The first four come back
    // unchanged; 2026-07-28 is known but out of reach of initialize, and the last two are unknown,
    // so these three fall back to 2025-11-25.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2099-01-01", "2025-11-25"},
        {"banana", "2025-11-25"},
    };
    for (const auto& [asked, settled] : cases) {
        auto r = post(init_request(asked));
        ASSERT_EQ(r.status, 200) << asked << r.body;
        EXPECT_EQ(header_of(r, "content-type"), "application/json") << asked;
        const std::string id = header_of(r, "mcp-session-id");
        // A session id is 32 lower-case hexadecimal digits.
        EXPECT_EQ(id.size(), 32u) << asked;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        // Compared as parsed JSON, so this checks the content and not the order of the keys. The
        // instructions come from the same function the server uses; their wording is pinned by the
        // next test.
        const json expected = {{"id", 1},
                               {"jsonrpc", "2.0"},
                               {"result",
                                {{"protocolVersion", settled},
                                 {"capabilities", {{"prompts", json::object()}, {"resources", json::object()},
                                                   {"tools", json::object()}}},
                                 {"serverInfo", {{"name", "kelm-loom"}, {"version", "2.2.0"}}},
                                 {"instructions", mcp_instructions(false)}}}};
        EXPECT_EQ(body(r), expected) << asked;
        // The session keeps the settled version: ping answers, as below 2026-07-28.
        auto ping = post(request("ping"), {session(id)});
        // The ping is a probe for the stored version: a session held at 2026-07-28 would get
        // "Method not found" instead, as VersionRules shows.
        EXPECT_EQ(ping.body, R"({"id":7,"jsonrpc":"2.0","result":{}})") << asked;
    }
    // Each initialize opens a session of its own even for the same caller, so seven cases leave
    // seven sessions. The clock stands still meanwhile, so none of them idles out.
    EXPECT_EQ(server_->sessions().size(), cases.size());
    auto missing = post(request("initialize", json{{"capabilities", json::object()}}));
    // Leaving the version out is an error, unlike naming an unknown one, which is answered with a
    // version the server does support.
    EXPECT_EQ(body(missing)["error"]["code"], kInvalidParams);
}

TEST_F(McpEndpoint, InstructionsWithAndWithoutTheReadOnlyParagraph) {
    const std::string base = mcp_instructions(false);
    const std::string read_only = mcp_instructions(true);
    // The exact sizes catch any accidental edit of the text, so a deliberate one has to update
    // them. The difference, 3822 - 3630 = 192, is the two line feeds plus the 190 bytes of the
    // read-only paragraph.
    EXPECT_EQ(base.size(), 3630u);
    EXPECT_EQ(read_only.size(), 3822u);
    EXPECT_TRUE(base.starts_with("KelmLoom is an industrial data connector: sources (PLCs, MQTT, ERP posts, "
                                 "timers) feed a FLOW, a graph of nodes"));
    EXPECT_TRUE(base.ends_with("not to a label you pass."));
    EXPECT_EQ(read_only.substr(0, base.size()), base);
    EXPECT_TRUE(read_only.ends_with("\n\nThis connector is READ-ONLY (connector.mcp.read_only): tools that change "
                                    "anything are not offered. You can inspect, validate scripts and flows, and "
                                    "dry-run test_flow with a flow you pass in."));
    // The paragraphs are raw strings, where a backslash before a quote would reach the client as
    // text. This line and the next check that the quotes arrive bare.
    EXPECT_NE(base.find(R"(an edge with `from_port:"error"` receives)"), std::string::npos);
    EXPECT_EQ(base.find("\\\""), std::string::npos);
    // Three line feeds in a row would mean an empty paragraph or one that ends in a line feed of
    // its own.
    EXPECT_EQ(base.find("\n\n\n"), std::string::npos);

    // The checks above call the function directly; this one shows that the option given to the
    // server reaches the initialize reply.
    mcp_router(true);
    auto r = post(init_request("2025-11-25"));
    EXPECT_EQ(body(r)["result"]["instructions"], read_only);
}

// Covers what is decided before a protocol method runs: the HTTP method, the shape of the message
// and the presence of a session.
TEST_F(McpEndpoint, TransportAnswers) {
    mcp_router();
    const std::string id = initialize();
    struct Case {
        const char* label;
        std::string method;
        std::string body;
        // Most rows carry a valid session, so that their status comes from the fault named in the
        // label and not from a missing session.
        bool with_session;
        int status;
        std::string reply;  // exact body, or empty
    };
    // A notification and a response call for no reply, hence 202 with an empty body. A null id is
    // refused and not taken for a notification, and a batch is refused even when its one element
    // is a valid request.
    const std::vector<Case> cases = {
        {"notification", "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true, 202, ""},
        {"response", "POST", R"({"jsonrpc":"2.0","id":3,"result":{}})", true, 202, ""},
        {"not JSON", "POST", R"({"jsonrpc":"2.0",)", true, 400,
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"empty body", "POST", "", true, 400,
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"a batch", "POST", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", true, 400, ""},
        {"wrong jsonrpc", "POST", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", true, 400, ""},
        {"method not text", "POST", R"({"jsonrpc":"2.0","id":1,"method":5})", true, 400, ""},
        {"params not an object", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})", true, 400, ""},
        {"null id", "POST", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", true, 400, ""},
        {"no session", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false, 400, ""},
        {"GET", "GET", "", true, 405, ""},
        {"PUT", "PUT", "", true, 405, ""},
    };
    for (const auto& c : cases) {
        std::vector<http::Header> headers;
        if (c.with_session) headers.push_back(session(id));
        auto r = call(c.method, c.body, headers).response;
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
        if (c.status == 202) EXPECT_EQ(r.body, "") << c.label;
        if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply) << c.label;
        // The 400 rows without an exact reply must carry kInvalidRequest. The two parse errors are
        // left out here, as their literal bodies already hold the different code -32700.
        if (c.status == 400 && c.reply.empty()) EXPECT_EQ(body(r)["error"]["code"], kInvalidRequest) << c.label;
        // A 405 has to name the methods that would work, and GET is not among them.
        if (c.status == 405) EXPECT_EQ(header_of(r, "allow"), "POST, DELETE") << c.label;
    }
    // A known id in a malformed request is echoed.
    auto malformed = call("POST", R"({"jsonrpc":"2.0","id":"a","method":1})", {session(id)}).response;
    // The message is refused for its numeric method, yet its id was readable, so the client can
    // match the error to its request. With unparsable text there is no id to echo, and the reply
    // has null.
    EXPECT_EQ(body(malformed)["id"], "a");
    // Paths below /mcp are not the endpoint's.
    EXPECT_EQ(call("POST", "{}", {session(id)}, "viewer", "/mcp/other").response.status, 404);
    // The body limit is the lookup import's for a caller who may import.
    EXPECT_EQ(call("POST", "{}", {}, "editor").body_limit, kLookupImportBodyLimit);
}

// The endpoint's own path comes from the read target, not from the first
// "/mcp" in its text, which an absolute-form host can hold.
TEST_F(McpEndpoint, AnAbsoluteFormTargetReachesTheEndpoint) {
    security_->bind_addr = "0.0.0.0";
    mcp_router();
    const std::string id = initialize();
    // In this target the first "/mcp" starts at offset 6, at the second slash of "//mcp.example".
    // A plain search would take ".example:8080/mcp" for a path below the endpoint, which is
    // answered with 404.
    auto r = call("POST", request("ping").dump(), {session(id)}, "viewer", "http://mcp.example:8080/mcp").response;
    EXPECT_EQ(r.status, 200) << r.body;
    // The id of the request in the reply shows that the ping itself was answered, not just that
    // some route returned 200.
    EXPECT_EQ(body(r)["id"], 7) << r.body;
}

// Follows one session through foreign use, activity and idling, and a second one through DELETE.
// The order matters, as the clock only moves forward and each use restarts the idle time.
TEST_F(McpEndpoint, SessionsEndUnknownIdlingOrOtherCallers) {
    mcp_router();
    const std::string id = initialize("viewer");
    // Another principal presenting the id finds no session, and cannot end it.
    auto foreign = post(request("ping"), {session(id)}, "operator");
    // A foreign session gets the same 404 as an id that was never issued, so the answer does not
    // reveal that the session exists.
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(call("DELETE", "", {session(id)}, "operator").response.status, 404);
    // The owner still gets through, so the refused DELETE of the other caller left the session in
    // place.
    EXPECT_EQ(post(request("ping"), {session(id)}).status, 200);
    EXPECT_EQ(post(request("ping"), {session("0123456789abcdef0123456789abcdef")}).status, 404);

    // Activity keeps a session; idling out drops it.
    clock_ += std::chrono::seconds(599);
    // 599 seconds is one short of the limit, and this use restarts the count. The next use
    // therefore comes 1198 seconds after the session was opened and still succeeds, because only
    // 599 have passed since this one.
    EXPECT_EQ(post(request("ping"), {session(id)}).status, 200);
    clock_ += std::chrono::seconds(599);
    EXPECT_EQ(post(request("ping"), {session(id)}).status, 200);
    clock_ += std::chrono::seconds(600);
    // Exactly 600 idle seconds are enough to lose the session: the limit itself already counts as
    // expired.
    EXPECT_EQ(post(request("ping"), {session(id)}).status, 404);
    // The expired session is removed from the store, not merely refused.
    EXPECT_EQ(server_->sessions().size(), 0u);

    // DELETE ends one; its id is unknown from then on.
    const std::string second = initialize("editor");
    EXPECT_EQ(call("DELETE", "", {session(second)}, "editor").response.status, 200);
    // Once ended, an id is as unknown to its former owner as to anyone else, for requests and for
    // a second DELETE alike.
    EXPECT_EQ(post(request("ping"), {session(second)}, "editor").status, 404);
    EXPECT_EQ(call("DELETE", "", {session(second)}, "editor").response.status, 404);
    // Without a session header there is nothing to look up, so this is a bad request and not an
    // unknown session.
    EXPECT_EQ(call("DELETE", "", {}, "editor").response.status, 400);
}

// A session belongs to its caller's account, not to its name: a token made
// again under the name of a revoked one gets none of its sessions.
TEST_F(McpEndpoint, ASessionIsNotAnotherCallersOfTheSameName) {
    mcp_router();
    auto first = store().create_token("ci", iam::Role::Editor, "test", std::nullopt);
    // Has to be fatal: the lines below dereference the result, which holds an error when the token
    // was not created.
    ASSERT_TRUE(first) << first.error().message;
    // Stored under a label of the test's own, since both tokens are named "ci" and call() picks a
    // token by its key in tokens_.
    tokens_["first ci"] = first->plain;
    const std::string id = initialize("first ci");
    // Revoked by id and not by name. The session opened with the token is deliberately not ended,
    // so that it could still be found if sessions were matched by name.
    ASSERT_TRUE(store().revoke_token(first->info.id));
    auto again = store().create_token("ci", iam::Role::Viewer, "test", std::nullopt);
    ASSERT_TRUE(again) << again.error().message;
    tokens_["second ci"] = again->plain;
    // The new token is valid, so the 404 is about the session: the answer is the one any foreign
    // caller gets.
    EXPECT_EQ(post(request("ping"), {session(id)}, "second ci").status, 404);
    EXPECT_EQ(call("DELETE", "", {session(id)}, "second ci").response.status, 404);
}

// The room for a whole CSV document in one call is for the callers who may
// import one, and for that import alone: the others get the API's own limit
// at the head, as the body is parsed whole before its method is looked at,
// and any other message of a caller with the room is refused as its route
// would refuse it.
TEST_F(McpEndpoint, OnlyTheLookupImportOfCallersWhoMayImportGetsRoomForALargeBody) {
    mcp_router();
    // Adds 3 MiB of padding inside the params, so the message stays valid JSON-RPC. The size has
    // to lie above kDefaultBodyLimit and within kLookupImportBodyLimit, or the rows below no
    // longer tell the two limits apart.
    const auto large = [](std::string method, json params) {
        params["pad"] = std::string(3u << 20, 'x');
        return request(std::move(method), std::move(params)).dump();
    };
    // Builds a tools/call that names the tool but has no arguments; only its size and the name
    // matter here.
    const auto tool = [&](const char* name) { return large("tools/call", {{"name", name}}); };
    const struct {
        const char* name;
        const char* role;
        std::string body;
        // The limit set from the head alone, before the body is read. It depends on the caller's
        // role and not on the message, so an editor's deploy and ping get the large limit too.
        std::size_t head_limit;
        // Whether the answer is 413 in the end. Where head_limit is the large one and this is
        // true, the refusal comes from the second check, made once the method and the tool name
        // are known.
        bool refused;
    } cases[] = {
        {"viewer, import", "viewer", tool("import_lookup_csv"), iam::kDefaultBodyLimit, true},
        {"operator, import", "operator", tool("import_lookup_csv"), iam::kDefaultBodyLimit, true},
        {"editor, import", "editor", tool("import_lookup_csv"), iam::kLookupImportBodyLimit, false},
        {"admin, import", "admin", tool("import_lookup_csv"), iam::kLookupImportBodyLimit, false},
        {"editor, deploy", "editor", tool("deploy_flow"), iam::kLookupImportBodyLimit, true},
        {"editor, ping", "editor", large("ping", json::object()), iam::kLookupImportBodyLimit, true},
        {"admin, import named by another method", "admin", large("ping", {{"name", "import_lookup_csv"}}),
         iam::kLookupImportBodyLimit, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answered = call("POST", c.body, {}, c.role);
        EXPECT_EQ(answered.body_limit, c.head_limit);
        // Compares only whether the status is 413. No session header is sent, so a message that
        // passes the size checks need not succeed; any other status counts as let through.
        EXPECT_EQ(answered.response.status == 413, c.refused) << answered.response.status;
    }
    // A small message of a caller with the room is read as usual.
    EXPECT_EQ(call("POST", request("ping").dump(), {}, "editor").response.status, 400);
}

// The version a request runs under comes from its _meta when it names one there, and otherwise
// from its session. The rows cross known, unknown and malformed versions with and without a
// session.
TEST_F(McpEndpoint, VersionRules) {
    mcp_router();
    // An older version than the one some rows name in _meta, so that a row shows which of the two
    // was applied.
    const std::string id = initialize("viewer", "2025-06-18");
    const json caps = {{"io.modelcontextprotocol/clientCapabilities", json::object()}};
    // Puts the fields under "_meta" next to any other params, as the resources/read row needs its
    // "uri" there too.
    auto meta = [](json fields, json params = json::object()) {
        params["_meta"] = std::move(fields);
        return params;
    };
    // Takes the version as JSON and not as text, so that a row can pass the number 20260728 as a
    // malformed one.
    auto with_version = [](json version, json more = json::object()) {
        more["io.modelcontextprotocol/protocolVersion"] = std::move(version);
        return more;
    };
    // The common start of the error message; the names of the faulty fields follow, joined by a
    // comma, with the version before the capabilities.
    const std::string missing = "request _meta is missing or has malformed required fields: ";
    struct Case {
        const char* label;
        std::string method;
        json params;
        bool in_session;
        // The exact body, or empty for the server/discover rows, which are compared with the
        // server information instead.
        std::string reply;
    };
    // Outside a session, 2026-07-28 demands client capabilities, except for server/discover;
    // inside one they are not needed. The last two rows ask for the same unknown resource and
    // differ in the code alone: -32602 under 2026-07-28, -32002 under 2025-06-18.
    const std::vector<Case> cases = {
        {"unknown version in a session", "ping", meta(with_version("2024-01-01")), true,
         R"({"error":{"code":-32022,"data":{"requested":"2024-01-01"},"message":"Unsupported protocol version"},"id":7,"jsonrpc":"2.0"})"},
        {"unknown version without one", "tools/list", meta(with_version("banana", caps)), false,
         R"({"error":{"code":-32022,"data":{"requested":"banana"},"message":"Unsupported protocol version"},"id":7,"jsonrpc":"2.0"})"},
        {"2026 without capabilities", "tools/list", meta(with_version("2026-07-28")), false,
         R"({"error":{"code":-32602,"message":")" + missing +
             R"(io.modelcontextprotocol/clientCapabilities"},"id":7,"jsonrpc":"2.0"})"},
        {"malformed version and no capabilities", "tools/list", meta(with_version(20260728)), false,
         R"({"error":{"code":-32602,"message":")" + missing +
             R"(io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"},"id":7,"jsonrpc":"2.0"})"},
        {"capabilities not an object", "tools/list",
         meta(with_version("2026-07-28", {{"io.modelcontextprotocol/clientCapabilities", 1}})), false,
         R"({"error":{"code":-32602,"message":")" + missing +
             R"(io.modelcontextprotocol/clientCapabilities"},"id":7,"jsonrpc":"2.0"})"},
        {"2026 in an initialized session needs no capabilities", "completion/complete",
         meta(with_version("2026-07-28")), true, R"({"id":7,"jsonrpc":"2.0","result":{"completion":{"values":[]}}})"},
        {"2026 ping refused", "ping", meta(with_version("2026-07-28", caps)), false,
         R"({"error":{"code":-32601,"message":"Method not found"},"id":7,"jsonrpc":"2.0"})"},
        {"2026 ping refused in a session", "ping", meta(with_version("2026-07-28")), true,
         R"({"error":{"code":-32601,"message":"Method not found"},"id":7,"jsonrpc":"2.0"})"},
        {"older version named in _meta answers ping", "ping", meta(with_version("2025-03-26")), false,
         R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {"server/discover needs no capabilities", "server/discover", meta(with_version("2026-07-28")), false, ""},
        {"server/discover without any version", "server/discover", nullptr, false, ""},
        {"2026 templates", "resources/templates/list", meta(with_version("2026-07-28", caps)), false,
         R"({"id":7,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
        {"2026 unknown resource is invalid params", "resources/read",
         meta(with_version("2026-07-28", caps), {{"uri", "kelmloom://nothing"}}), false,
         R"x({"error":{"code":-32602,"message":"unknown resource 'kelmloom://nothing' (try kelmloom://flow or kelmloom://docs/<page>)"},"id":7,"jsonrpc":"2.0"})x"},
        {"unknown resource in a 2025-06-18 session", "resources/read", json{{"uri", "kelmloom://nothing"}}, true,
         R"x({"error":{"code":-32002,"message":"unknown resource 'kelmloom://nothing' (try kelmloom://flow or kelmloom://docs/<page>)"},"id":7,"jsonrpc":"2.0"})x"},
    };
    for (const auto& c : cases) {
        std::vector<http::Header> headers;
        if (c.in_session) headers.push_back(session(id));
        auto r = post(request(c.method, c.params), headers);
        // Protocol errors travel in a 200 reply, even an unsupported version in _meta. Only the
        // transport's own refusals, like the header check after this loop, use the HTTP status.
        EXPECT_EQ(r.status, 200) << c.label << ": " << r.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply) << c.label;
        } else {
            // Relies on the default version argument of mcp_server_info, the one server/discover
            // reports.
            json expected = {{"id", 7}, {"jsonrpc", "2.0"}, {"result", mcp_server_info(false)}};
            EXPECT_EQ(body(r), expected) << c.label;
            // Checked against a literal as well, since `expected` comes from the same function as
            // the reply and would follow a changed default unnoticed.
            EXPECT_EQ(body(r)["result"]["protocolVersion"], "2026-07-28") << c.label;
        }
    }
    // An unknown mcp-protocol-version header is the transport's 400.
    auto header = post(request("ping"), {session(id), {"mcp-protocol-version", "1999-01-01"}});
    // The same kind of fault as an unknown version in _meta, but reported by status because it is
    // in a header. The next line sends the session's own version, which passes.
    EXPECT_EQ(header.status, 400);
    EXPECT_EQ(post(request("ping"), {session(id), {"mcp-protocol-version", "2025-06-18"}}).status, 200);
}

TEST_F(McpEndpoint, DefaultAnswersAndRefusedMethods) {
    mcp_router();
    const std::string id = initialize();
    struct Case {
        std::string method;
        std::string reply;
    };
    // Builds the reply as text with its keys in sorted order, because the bodies are compared byte
    // for byte.
    auto refused = [](std::string_view message) {
        return std::string(R"({"error":{"code":-32601,"message":")") + std::string(message) +
               R"("},"id":7,"jsonrpc":"2.0"})";
    };
    // Unsupported methods of the protocol and made-up ones are refused alike. The tasks/ methods
    // have the same code -32601, but their message is the method's own name.
    const std::vector<Case> cases = {
        {"ping", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {"resources/templates/list", R"({"id":7,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
        {"completion/complete", R"({"id":7,"jsonrpc":"2.0","result":{"completion":{"values":[]}}})"},
        {"logging/setLevel", refused("Method not found")},
        {"resources/subscribe", refused("Method not found")},
        {"resources/unsubscribe", refused("Method not found")},
        {"subscriptions/listen", refused("Method not found")},
        {"no/such/method", refused("Method not found")},
        {"tasks/get", refused("tasks/get")},
        {"tasks/update", refused("tasks/update")},
        {"tasks/cancel", refused("tasks/cancel")},
    };
    for (const auto& c : cases) {
        auto r = post(request(c.method, json::object()), {session(id)});
        // A refused method is still a 200 at the HTTP level; the error is in the body.
        EXPECT_EQ(r.status, 200) << c.method;
        EXPECT_EQ(r.body, c.reply) << c.method;
    }
    // A string id is echoed as it came.
    EXPECT_EQ(post(request("ping", nullptr, "x-1"), {session(id)}).body, R"({"id":"x-1","jsonrpc":"2.0","result":{}})");
}

// Sends initialize both times, since a request that reached the endpoint would leave a session
// behind to be counted.
TEST_F(McpEndpoint, StandbyGateAndDisabledEndpointAnswerFirst) {
    bool gate_asked = false;
    mcp_router(false, true, [&](const http::Request&) -> std::optional<http::Response> {
        gate_asked = true;
        return json_response(503, json{{"error", "standby"}, {"role", "standby"}, {"leader", "node-a"}});
    });
    auto standby = post(init_request("2025-11-25"));
    // Without this, a 503 from elsewhere could pass for the gate's answer.
    EXPECT_TRUE(gate_asked);
    EXPECT_EQ(standby.status, 503);
    EXPECT_EQ(body(standby)["error"], "standby");
    EXPECT_EQ(header_of(standby, "mcp-session-id"), "<none>");
    EXPECT_EQ(server_->sessions().size(), 0u);

    // Builds a fresh server and a router without the gate, so the 404 below comes from the
    // disabled endpoint alone, and the session count that follows is the new server's.
    mcp_router(false, false);
    auto disabled = post(init_request("2025-11-25"));
    EXPECT_EQ(disabled.status, 404);
    // The router's plain "not found" body and not a JSON-RPC error.
    EXPECT_EQ(disabled.body, R"({"error":"not found"})");
    EXPECT_EQ(server_->sessions().size(), 0u);
}

// Uses the session store directly with a clock of its own. Opening a session beyond kMaxPerOwner
// drops the one its owner has left unused the longest, and not the one opened first.
TEST(McpSessions, AnOwnerWhoNeverEndsItsSessionsKeepsOnlyItsMostRecentlyUsed) {
    auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    // The idle limit is hours while the test steps by seconds, to leave the cap per owner as the
    // reason for a session to go.
    McpSessions sessions(std::chrono::hours(8), [&t] { return t; });
    const McpOwner loop{iam::Identity::Kind::Token, "loop"};
    const McpOwner other{iam::Identity::Kind::Token, "other"};
    // Opened before all the others and not used until the end, so it would be the first to go if
    // the cap counted sessions of all owners together.
    const std::string others = sessions.open(other, "2025-11-25").id;

    // Ids in the order of opening, so that an index tells which session is older.
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < McpSessions::kMaxPerOwner; ++i) {
        // Moves the clock before each opening, so that no two sessions share a time of last use
        // and the order of eviction is definite.
        t += std::chrono::seconds(1);
        ids.push_back(sessions.open(loop, "2025-11-25").id);
    }
    // The first one is in use again, so the second is now the least recent.
    t += std::chrono::seconds(1);
    ASSERT_TRUE(sessions.use(ids[0], loop));
    // Three openings beyond the cap drop three sessions, least recently used first: ids[1], ids[2]
    // and ids[3]. ids[0] is older but was used just before, so it stays.
    for (int extra = 0; extra < 3; ++extra) {
        t += std::chrono::seconds(1);
        ids.push_back(sessions.open(loop, "2025-11-25").id);
    }
    // The cap for `loop` plus the single session of `other`.
    EXPECT_EQ(sessions.size(), McpSessions::kMaxPerOwner + 1);
    EXPECT_TRUE(sessions.use(ids[0], loop));
    for (std::size_t gone = 1; gone <= 3; ++gone) EXPECT_FALSE(sessions.use(ids[gone], loop)) << gone;
    EXPECT_TRUE(sessions.use(ids[4], loop));
    EXPECT_TRUE(sessions.use(ids.back(), loop));
    // Another caller's session is not the loop's to lose.
    EXPECT_TRUE(sessions.use(others, other));
}

// The key's text has to differ whenever the kind of caller, the name or the session differs.
TEST(McpSessionKey, KeepsCallersApart) {
    const McpOwner alice{iam::Identity::Kind::Token, "alice"};
    const McpOwner alice_user{iam::Identity::Kind::User, "alice"};
    const McpSessionKey a{alice, std::string(kStatelessSession)};
    // The text is kind, length of the name, name and session. The length keeps names with colons
    // apart: "a:1" with session "x" gives "token:3:a:1:x", while "a" with "1:x" gives
    // "token:1:a:1:x". Without it both would read "token:a:1:x".
    EXPECT_EQ(a.text(), "token:5:alice:stateless");
    // A null session stands for a caller without one, and the key then uses kStatelessSession in
    // place of an id. Such requests of one caller therefore share a key.
    EXPECT_EQ(session_key_for(alice, nullptr), a);
    const McpSession live{"0123", alice, "2025-11-25"};
    EXPECT_EQ(session_key_for(alice, &live).text(), "token:5:alice:0123");
    // A user and a token may both be called "alice"; the kind at the front separates them. The
    // extra parentheses are needed because the macro would otherwise split its arguments at the
    // comma inside the braces.
    EXPECT_NE(a.text(), (McpSessionKey{alice_user, "stateless"}.text()));
    // A name holding the separator cannot pose as another key.
    EXPECT_NE((McpSessionKey{{iam::Identity::Kind::Token, "a:1"}, "x"}.text()),
              (McpSessionKey{{iam::Identity::Kind::Token, "a"}, "1:x"}.text()));
}

}  // namespace
}  // namespace kelm::api::mcp
