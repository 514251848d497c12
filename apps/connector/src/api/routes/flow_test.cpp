// The flow routes through the real router and HTTP server on a loopback
// socket, over a real engine with a version store on real files; the deploy
// operation with its audit detail; the flow socket with real WebSocket
// clients, and its session against a socket that holds its sends; and the
// summary and rate arithmetic on their own.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "api/api_test_support.hpp"
#include "api/routes/flow_api.hpp"
#include "api/routes/flow_socket.hpp"
#include "api/routes/flow_summary.hpp"
#include "api/routes/routes_test_support.hpp"
#include "core/json_text_reader.hpp"
#include "http/http_server.hpp"
#include "flow/debug/debug_watch.hpp"
#include "engine/deploy/deploy_test_support.hpp"
#include "engine/executor/executor.hpp"
#include "release/environment_info.hpp"

namespace kelm::api::routes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using pipeline::deploy::testing::DeployBench;
using pipeline::deploy::testing::flow;
using pipeline::deploy::testing::one_route;

using testing::BenchSlots;
using testing::parse;
using testing::protected_prod;
using FlowOverHttp = testing::EngineOverHttp;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields of a valid WebSocket upgrade request.
Fields upgrade_fields() {
    // Tests change or drop one of these fields in their own copy, so the others must stay valid
    // for a refusal to be about that one alone.
    return {{"Connection", "Upgrade"},
            {"Upgrade", "websocket"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
            {"Sec-WebSocket-Version", "13"}};
}

// What the tests compare of an answer. A field the server did not send reads as an empty string,
// so `version` is "" unless the answer names one.
struct RawAnswer {
    int status = 0;
    // For HEAD: every byte the server sent after the head.
    std::string body;
    std::string version;  // Sec-WebSocket-Version
};

// One request with the API token and `fields` on a fresh connection.
RawAnswer send_raw(std::uint16_t port, const std::string& host, bhttp::verb verb, const std::string& target,
                   const Fields& fields) {
    // Every call on this socket blocks, so the context is never run.
    asio::io_context client;
    tcp::socket s(client);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::empty_body> req{verb, target, 11};
    req.set(bhttp::field::host, host);
    req.set(bhttp::field::authorization, std::string("Bearer ") + testing::kToken);
    // `set` replaces a field of the same name, so `fields` could also override the host and the
    // token set above.
    for (const auto& [name, value] : fields) req.set(name, value);
    bhttp::write(s, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // The answer to a HEAD may announce a length without any body following. The parser cannot
    // know the request's verb, and without this it would wait for those bytes.
    parser.skip(verb == bhttp::verb::head);
    bhttp::read(s, buffer, parser);
    const auto& res = parser.get();
    // The strings are copied out here, as the parser and its message end with this function.
    RawAnswer out{static_cast<int>(res.result_int()), res.body(),
                  std::string(res[bhttp::field::sec_websocket_version])};
    if (verb == bhttp::verb::head) {
        // The client sends nothing more, so the server ends the connection
        // after what it still had to send.
        s.shutdown(tcp::socket::shutdown_send);
        // The read above may have taken in more than the head. Those bytes are still in the buffer
        // and come before whatever the socket has left.
        out.body = beast::buffers_to_string(buffer.data());
        beast::error_code ec;
        // At the end of the stream read_some returns 0 and sets `ec`, so the last append adds
        // nothing and the loop ends.
        std::array<char, 512> chunk{};
        while (!ec) out.body.append(chunk.data(), s.read_some(asio::buffer(chunk), ec));
    }
    return out;
}

// Both clients start from version 1. The first deploy makes version 2, so the second no longer
// matches the live version and has to be refused.
TEST_F(FlowOverHttp, OfTwoDeploysFromTheSameVersionTheSecondIsRefusedWithTheLiveVersion) {
    start();
    const auto first = call(bhttp::verb::put, "/api/flow", put_body(one_route("press", "f1"), 1));
    ASSERT_EQ(first.result_int(), 200) << first.body();
    EXPECT_EQ(parse(first.body())["version"], 2);
    const auto second = call(bhttp::verb::put, "/api/flow", put_body(one_route("press", "f2"), 1));
    EXPECT_EQ(second.result_int(), 409);
    EXPECT_EQ(parse(second.body()),
              parse(R"({"error":"the flow changed (now version 2); reload it before deploying","version":2})"));
    // The refused deploy left no version behind, which is why the unchecked one below becomes
    // version 3 and not 4.
    EXPECT_EQ(bench_->live_version(), 2u);
    // Without if_version no check is made.
    EXPECT_EQ(call(bhttp::verb::put, "/api/flow", put_body(one_route("press", "f3"), std::nullopt)).result_int(), 200);
    EXPECT_EQ(bench_->live_version(), 3u);
}

TEST_F(FlowOverHttp, AProtectedEnvironmentRefusesBeforeTheVersionCheck) {
    start(protected_prod());
    // Version 7 is not the live one and would give a 409 by itself, so the 403 shows that the
    // protection is looked at first.
    const auto refused = call(bhttp::verb::put, "/api/flow", put_body(one_route("press", "f1"), 7));
    EXPECT_EQ(refused.result_int(), 403);
    EXPECT_EQ(
        parse(refused.body()),
        parse(R"({"error":"environment 'prod' is protected: direct deploys are disabled; promote from another )"
              R"(environment or roll back","code":"protected_environment","environment":"prod","protected":true})"));
}

TEST_F(FlowOverHttp, AnInvalidDocumentIsAnsweredWithItsErrorsAndAStaleVersionWins) {
    start();
    // The edge leads to "ghost", a node the document does not have.
    const std::string bad = R"({"nodes":[{"id":"f","type":"filter"}],"edges":[{"from":"f","to":"ghost"}]})";
    const auto invalid = call(bhttp::verb::put, "/api/flow", put_body(bad, std::nullopt));
    EXPECT_EQ(invalid.result_int(), 422);
    const auto body = parse(invalid.body());
    // Exactly two members, `errors` and `warnings`: the refusal carries no version or other key.
    EXPECT_EQ(body.size(), 2u) << body;
    EXPECT_FALSE(body["errors"].empty());
    EXPECT_TRUE(body["warnings"].is_array());
    // The document was refused as a whole, so version 1 is still live.
    EXPECT_EQ(bench_->live_version(), 1u);
    // The same document now also names version 5 while 1 is live. The answer is 409 and not 422,
    // so the version is checked before the errors are reported.
    EXPECT_EQ(call(bhttp::verb::put, "/api/flow", put_body(bad, 5)).result_int(), 409);

    // Validation answers 200 with the same errors and deploys nothing.
    const auto checked = call(bhttp::verb::post, "/api/flow/validate", put_body(bad, std::nullopt));
    EXPECT_EQ(checked.result_int(), 200);
    EXPECT_FALSE(parse(checked.body())["errors"].empty());
}

TEST_F(FlowOverHttp, ErrorBodiesPerRoute) {
    start();
    struct Case {
        bhttp::verb verb;
        std::string target;
        std::string body;
        int status;
        std::string reply;
    };
    // The document has the source node src_press and the node f1, which is no source. The test
    // route's cases below need one of each.
    const std::string doc = one_route("press", "f1");
    // The last-record route repeats the match as it was asked, so "press" gets no ":*". The test
    // route is given only a node and names that node's own match, "press:*". A record of 5 is a
    // 400 and not a 404: a record that was sent but is no object is not replaced by the last one
    // seen.
    const std::vector<Case> cases = {
        {bhttp::verb::get, "/api/flow/last-record?match=press:*", "", 404,
         R"({"error":"no record seen yet for 'press:*'"})"},
        {bhttp::verb::get, "/api/flow/last-record?match=press", "", 404,
         R"({"error":"no record seen yet for 'press'"})"},
        {bhttp::verb::post, "/api/flow/test",
         core::to_json_text(nlohmann::json{{"flow", parse(doc)}, {"source_node", "f1"}}), 400,
         R"({"ok":false,"error":"'f1' is not an enabled source node of the flow"})"},
        {bhttp::verb::post, "/api/flow/test",
         core::to_json_text(nlohmann::json{{"flow", parse(doc)}, {"source_node", "src_press"}, {"record", 5}}), 400,
         R"({"ok":false,"error":"record must be a JSON object"})"},
        {bhttp::verb::post, "/api/flow/test",
         core::to_json_text(nlohmann::json{{"flow", parse(doc)}, {"source_node", "src_press"}}), 404,
         R"({"error":"no record seen yet for 'press:*': send one or pass `record`"})"},
    };
    for (const auto& c : cases) {
        const auto res = call(c.verb, c.target, c.body);
        EXPECT_EQ(res.result_int(), c.status) << c.target << " " << c.body;
        // Both sides are parsed, so the order of members in the reply does not matter.
        EXPECT_EQ(parse(res.body()), parse(c.reply)) << c.target << " " << c.body;
    }
}

TEST_F(FlowOverHttp, WithoutAnEngineEveryFlowRouteAnswers503) {
    start(pipeline::ReleaseSettings{}, false);
    const std::string unavailable = R"({"ok":false,"error":"pipeline executor not installed"})";
    // A valid document, so that the 503 cannot be mistaken for a complaint about the body.
    const std::string doc = put_body(one_route("press", "f1"), std::nullopt);
    for (const auto& [verb, target, body] : std::vector<std::tuple<bhttp::verb, std::string, std::string>>{
             {bhttp::verb::get, "/api/flow", ""},
             {bhttp::verb::put, "/api/flow", doc},
             {bhttp::verb::post, "/api/flow/validate", doc},
             {bhttp::verb::get, "/api/flow/last-record?match=*", ""}}) {
        const auto res = call(verb, target, body);
        EXPECT_EQ(res.result_int(), 503) << target;
        EXPECT_EQ(parse(res.body()), parse(unavailable)) << target;
    }
    // Only a real upgrade reaches the socket route, which then has no engine to give it.
    const auto upgrade = send_raw(server_->port(), host_, bhttp::verb::get, "/api/ws/flow", upgrade_fields());
    EXPECT_EQ(upgrade.status, 503);
    EXPECT_EQ(parse(upgrade.body), parse(unavailable));
}

// A handler that ran would show itself by its 503, so the 400 and 426 below prove that the check
// of the upgrade comes before it.
TEST_F(FlowOverHttp, ASocketRouteRefusesWhatIsNotAnUpgradeBeforeItsHandlerRuns) {
    // Without an engine, a connector or an event feed every handler would answer 503.
    start(pipeline::ReleaseSettings{}, false);
    // Gives the valid fields with one value exchanged. The name has to match its spelling in
    // upgrade_fields, or nothing is changed and the request stays a valid upgrade.
    const auto with = [](std::string name, std::string value) {
        auto fields = upgrade_fields();
        for (auto& field : fields)
            if (field.first == name) field.second = std::move(value);
        return fields;
    };
    // Dropping the field is a case of its own: a missing key and an invalid one are both a 400 but
    // with different texts.
    auto without_key = upgrade_fields();
    std::erase_if(without_key, [](const auto& field) { return field.first == "Sec-WebSocket-Key"; });
    struct Case {
        std::string what;
        bhttp::verb verb;
        Fields fields;
        int status;
        std::string body;
        std::string version;  // the answer's Sec-WebSocket-Version
    };
    // Only the unsupported version gets 426, and only that answer names the version the server
    // speaks. For HEAD the empty body means that not one byte followed the head.
    const std::vector<Case> cases = {
        {"plain GET", bhttp::verb::get, {}, 400, "expected a WebSocket upgrade", ""},
        {"HEAD with the upgrade fields", bhttp::verb::head, upgrade_fields(), 400, "", ""},
        {"version 8", bhttp::verb::get, with("Sec-WebSocket-Version", "8"), 426,
         "The WebSocket handshake Sec-WebSocket-Version field is invalid", "13"},
        {"no key", bhttp::verb::get, without_key, 400, "The WebSocket handshake Sec-WebSocket-Key field is missing",
         ""},
        {"key of 15 bytes", bhttp::verb::get, with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j"), 400,
         "The WebSocket handshake Sec-WebSocket-Key field is invalid", ""},
    };
    // One table serves all four paths, so a new socket route that is to refuse in the same way
    // only needs its path added here.
    for (const std::string path : {"/api/ws/live", "/api/ws/flow", "/api/ws/collab", "/api/ws/events"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(path + ": " + c.what);
            const auto res = send_raw(server_->port(), host_, c.verb, path, c.fields);
            EXPECT_EQ(res.status, c.status);
            EXPECT_EQ(res.body, c.body);
            EXPECT_EQ(res.version, c.version);
        }
    }
    // The feed's query is read only once the request is an upgrade.
    const auto unread = send_raw(server_->port(), host_, bhttp::verb::get, "/api/ws/events?type=a&type=b", {});
    EXPECT_EQ(unread.status, 400);
    EXPECT_EQ(unread.body, "expected a WebSocket upgrade");
}

TEST_F(FlowOverHttp, TheLiveFlowComesWithItsVersionAndAnUnconfiguredEnvironment) {
    start();
    ASSERT_EQ(call(bhttp::verb::put, "/api/flow", put_body(one_route("press", "f1"), std::nullopt)).result_int(), 200);
    const auto res = call(bhttp::verb::get, "/api/flow");
    ASSERT_EQ(res.result_int(), 200);
    const auto body = parse(res.body());
    // The engine starts at version 1 and the one deploy above makes it 2.
    EXPECT_EQ(body["version"], 2);
    EXPECT_EQ(body["seeded"], false);
    EXPECT_EQ(body["js"], true);
    // one_route makes three nodes: the source, the named node and its output.
    EXPECT_EQ(body["flow"]["nodes"].size(), 3u);
    EXPECT_EQ(body["environment"], parse(R"({"configured":false,"name":"","color":null,"protected":false})"));
    EXPECT_EQ(body["sample_record"]["machine"]["id"], "ERP-01");
    EXPECT_TRUE(body["sample_record"]["timestamp"].get<std::string>().ends_with("+00:00"));
}

TEST_F(FlowOverHttp, SeventySamplesInOneSecondGiveFiftyEventsThenTwentyDropped) {
    start();
    asio::io_context client;
    auto ws = open_socket(client);
    // The first "stats" marks the start of a tick period. The watch and all samples have to fall
    // into this one second, or the events would be spread over two ticks and fewer would be
    // dropped.
    const auto first = next_message(*ws);
    ASSERT_EQ(first["type"], "stats");
    ws->write(asio::buffer(std::string(R"({"debug":["n1"]})")));
    // The watch is registered by the session's next look at its messages.
    const auto deadline = std::chrono::steady_clock::now() + 900ms;
    while (bench_->engine->debug_watch()->node_watches("n1") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Samples sent before the watch is registered would not reach this client, so the test stops
    // here if the wait above ran out.
    ASSERT_EQ(bench_->engine->debug_watch()->node_watches("n1"), 1u);
    // 70 samples against a limit of 50 per tick: 50 go out as events and 20 are left to be
    // counted.
    for (int i = 0; i < 70; ++i) {
        auto event = std::make_shared<pipeline::debug::DebugEvent>();
        event->node_id = "n1";
        event->key = "press:m1";
        event->phase = "in";
        event->payload = i;
        bench_->engine->debug_watch()->send(event);
    }
    // A node nobody asked for is not delivered and not counted.
    auto other = std::make_shared<pipeline::debug::DebugEvent>();
    other->node_id = "n2";
    bench_->engine->debug_watch()->send(other);

    int events = 0;
    nlohmann::json message;
    // Reads on to the first message that is no event. That message is kept in `message` and
    // checked after the loop.
    while ((message = next_message(*ws))["type"] == "event") {
        EXPECT_EQ(message["node_id"], "n1");
        ++events;
    }
    EXPECT_EQ(events, 50);
    // The tick sends its counters first and the number of dropped events after them.
    EXPECT_EQ(message["type"], "stats");
    // Exactly 20: the sample for n2 would have made it 21 if it had been counted for this client.
    EXPECT_EQ(next_message(*ws), parse(R"({"type":"dropped","count":20})"));
    ws->close(websocket::close_code::normal);
    // Closing takes the watch out again.
    const auto released = std::chrono::steady_clock::now() + 1s;
    // The session notices the close on its own runtime, so the watch goes a little later and has
    // to be waited for.
    while (bench_->engine->debug_watch()->watchers() != 0 && std::chrono::steady_clock::now() < released)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(bench_->engine->debug_watch()->watchers(), 0u);
}

TEST_F(FlowOverHttp, EveryConnectedClientHearsOfADeploy) {
    start();
    asio::io_context client;
    auto a = open_socket(client);
    auto b = open_socket(client);
    // A first message from each socket shows that both sessions are running before the deploy. One
    // that started later could miss the notice.
    ASSERT_EQ(next_message(*a)["type"], "stats");
    ASSERT_EQ(next_message(*b)["type"], "stats");
    ASSERT_EQ(call(bhttp::verb::put, "/api/flow", put_body(one_route("press", "f1"), std::nullopt)).result_int(), 200);
    for (auto* ws : {a.get(), b.get()}) {
        nlohmann::json message;
        // Ticks go on during the deploy, so any number of "stats" may come before the notice.
        while ((message = next_message(*ws))["type"] == "stats") {
        }
        EXPECT_EQ(message, parse(R"({"type":"deployed","version":2})"));
        ws->close(websocket::close_code::normal);
    }
}

// A watch asked for over a named token is taken while the token lasts, even
// after another credential has ended; once the token is revoked, the next
// one closes the socket instead.
TEST_F(FlowOverHttp, ADebugWatchAskedForAfterTheTokenWasRevokedClosesTheSocketUntaken) {
    start();
    state_->blocking = pool_.get_executor();
    // Two tokens, so that one can end without the other: the socket is opened with `own`, and
    // `other` only shows that a foreign revocation does no harm.
    auto own = store().create_token("watcher", iam::Role::Viewer, "test", std::nullopt);
    auto other = store().create_token("other", iam::Role::Viewer, "test", std::nullopt);
    ASSERT_TRUE(own && other);
    // Asks the engine's registry directly, as the socket sends no answer to a watch request.
    const auto watches = [&](const char* node) { return bench_->engine->debug_watch()->node_watches(node); };
    // Reads what the socket sends until `node` is watched or the socket closes.
    const auto read_until_watched = [&](websocket::stream<tcp::socket>& ws, const char* node) {
        // Each read blocks until a message comes. The "stats" of every tick keep the loop turning,
        // so the watch is looked for again at least about once a second.
        boost::system::error_code ec;
        while (!ec && watches(node) == 0) {
            beast::flat_buffer buffer;
            ws.read(buffer, ec);
        }
        return ec;
    };
    asio::io_context client;
    auto ws = open_socket(client, "/api/ws/flow", own->plain);
    ASSERT_EQ(next_message(*ws)["type"], "stats");

    // The call itself uses the API token of the fixture, not one of the two made here.
    ASSERT_EQ(call(bhttp::verb::delete_, "/api/auth/tokens/" + other->info.id).result_int(), 200);
    ws->write(asio::buffer(std::string(R"({"debug":["n1"]})")));
    // An empty error code means that the loop ended because n1 is watched and not because the
    // socket was closed.
    ASSERT_EQ(read_until_watched(*ws, "n1"), boost::system::error_code{});

    // From here on the socket's own token is gone, while the connection is still open. Only the
    // next request for a watch brings the check.
    ASSERT_EQ(call(bhttp::verb::delete_, "/api/auth/tokens/" + own->info.id).result_int(), 200);
    ws->write(asio::buffer(std::string(R"({"debug":["n2"]})")));
    EXPECT_EQ(read_until_watched(*ws, "n2"), websocket::error::closed);
    // 1008 is the WebSocket close code for a policy violation.
    EXPECT_EQ(ws->reason().code, 1008);
    EXPECT_EQ(std::string_view(ws->reason().reason.data(), ws->reason().reason.size()), "signed out");
    // The watch must not have been taken even for a moment before the close, or a client without
    // access could be sent debug events.
    EXPECT_EQ(watches("n2"), 0u);
}

// Each send waits until the test completes it; closes are recorded.
class HeldFlowSocket : public http::WebSocketConnection {
public:
    using WebSocketConnection::send_text;
    // Keeps only the callback and not the text. The session sees its send as in flight until
    // complete() calls it.
    void send_text(std::string, http::SendDone done) override { held.push_back(std::move(done)); }
    void send_binary(std::string) override {}
    void send_ping(std::string) override {}
    // Records the code and does nothing else. The session is not told of a close through on_close,
    // so what it does after closing is its own doing.
    void close(std::uint16_t code, std::string) override { closed_with.push_back(code); }
    // Runs the work at once on the caller's thread, so there is no second queue for a test to
    // drain.
    void post(std::function<void()> work) override { work(); }

    // The peer takes the oldest message in flight.
    void complete(bool sent) {
        // The callback is taken out of the queue before it is called, because it may lead to the
        // next send, which adds to the same queue. There must be a send in flight, as front() of
        // an empty deque is undefined.
        auto done = std::move(held.front());
        held.pop_front();
        done(sent);
    }

    // The oldest send is at the front. An empty queue means that the session is not waiting for
    // the peer.
    std::deque<http::SendDone> held;
    std::vector<std::uint16_t> closed_with;
};

// One client's flow socket session on an engine whose runtime is a context
// the test runs.
struct FlowViewer {
    // Declared first and so destroyed last: the engine and the session's task both run on it.
    asio::io_context context;
    std::shared_ptr<pipeline::PipelineExecutor> engine =
        pipeline::PipelineExecutor::create(pipeline::ExecutorParts{.runtime = context.get_executor()});
    std::shared_ptr<HeldFlowSocket> socket = std::make_shared<HeldFlowSocket>();
    // No caller is given, so these sessions have no credential that could end.
    std::shared_ptr<http::WebSocketSession> session = flow_socket(engine);

    // As the server ends a connection; the session's task then ends at its
    // next look.
    ~FlowViewer() {
        while (!socket->held.empty()) socket->complete(false);
        // Sends in flight are failed before this, as a task that waits for one could not get to
        // see the close. 1001 is the close code for an end that goes away.
        session->on_close(1001);
        // The running task holds a reference to the session. Once only this member is left the
        // task has ended, and the engine can be closed.
        run_until([this] { return session.use_count() == 1; });
        engine->close();
    }

    // Runs what is ready.
    void settle() {
        // A context that ran out of work stays stopped, and poll would return at once without
        // this.
        context.restart();
        context.poll();
    }
    // Runs what comes due, timers included, until `done` holds or five
    // seconds have passed; whether it holds.
    bool run_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        context.restart();
        // run_one_until returns 0 when the time is up or no work is left, so an idle context ends
        // the wait early.
        while (!done() && context.run_one_until(end) > 0) {
        }
        return done();
    }
    std::uint64_t watchers() const { return engine->debug_watch()->watchers(); }
};

// A client that does not read cannot make the session hold what it sends
// without end: past the inbox's bound it is closed and the session ends.
TEST(FlowSocketSession, MessagesPastTheInboxWhileASendWaitsCloseTheSession) {
    struct Case {
        const char* what;
        std::size_t messages;
        std::size_t bytes;  // of each
        bool closes;
    };
    using Codes = std::vector<std::uint16_t>;
    // Both bounds may be reached but not passed. Eight messages of an eighth of the byte bound are
    // taken and a ninth closes the socket. Empty messages add no bytes, so they test the count
    // bound alone.
    const Case cases[] = {
        {"messages filling the byte bound", 8, http::WsInboxLimits{}.max_bytes / 8, false},
        {"one such message more", 9, http::WsInboxLimits{}.max_bytes / 8, true},
        {"empty messages filling the count bound", http::WsInboxLimits{}.max_messages, 0, false},
        {"one empty message more", http::WsInboxLimits{}.max_messages + 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FlowViewer viewer;
        // Sent before the session is opened: the message waits in the inbox and is taken once the
        // session runs.
        viewer.session->on_text(R"({"debug":"all"})");
        viewer.session->on_open(viewer.socket);
        ASSERT_TRUE(viewer.run_until([&] { return !viewer.socket->held.empty(); }));
        viewer.socket->complete(true);  // the first "stats"; the watch is taken after it
        ASSERT_TRUE(viewer.run_until([&] { return viewer.watchers() == 1; }));
        // A sample the client is sent and does not read.
        viewer.engine->debug_watch()->send(std::make_shared<pipeline::debug::DebugEvent>());
        // This send is left uncompleted. While the session waits for it, it takes nothing from its
        // inbox, so the messages below pile up.
        ASSERT_TRUE(viewer.run_until([&] { return !viewer.socket->held.empty(); }));

        // "xxx" and the empty text are no JSON and so change no watch. In the cases that stay open
        // the watch must therefore still be there at the end.
        for (std::size_t i = 0; i < c.messages; ++i) viewer.session->on_text(std::string(c.bytes, 'x'));
        // 1009 is the close code for a message too big, used here for the inbox as a whole.
        EXPECT_EQ(viewer.socket->closed_with, c.closes ? Codes{1009} : Codes{});
        // Even once the client reads again, a closed session sends no more
        // and lets go of its watch; an open one goes on.
        viewer.socket->complete(true);
        if (c.closes) {
            // The watch goes when the session's task ends, which takes another look at its state,
            // so this waits and does not check at once.
            EXPECT_TRUE(viewer.run_until([&] { return viewer.watchers() == 0; }));
            EXPECT_TRUE(viewer.socket->held.empty());
        } else {
            // Only what is ready is run. Waiting for longer would bring the next tick and a new
            // send.
            viewer.settle();
            EXPECT_EQ(viewer.watchers(), 1u);
            EXPECT_TRUE(viewer.socket->closed_with.empty());
        }
    }
}

// The deploy operation itself, with the audit detail it leaves.
class FlowDeployAudit : public ::testing::Test {
protected:
    // The operation finds its engine and services through slots_, so both are filled in before the
    // first put.
    FlowDeployAudit() {
        slots_->engine = bench_.engine;
        slots_->services = std::make_shared<const pipeline::deploy::FlowServices>(bench_.services);
        state_->engine = slots_;
        bench_.load();
    }
    // Calls the operation without HTTP and waits for its reply. No version is passed, so a put
    // here is never refused as stale.
    ApiReply put(std::string caller, std::string_view doc, std::optional<std::string> message = std::nullopt) {
        PutBody body{flow(doc), std::nullopt, std::move(message)};
        return bench_.runtime.run(FlowApi::put(state_, std::move(caller), &audit_, std::move(body)));
    }

    DeployBench bench_;
    std::shared_ptr<BenchSlots> slots_ = std::make_shared<BenchSlots>();
    ApiState state_ = std::make_shared<ApiStateData>();
    AuditCtx audit_;
};

TEST_F(FlowDeployAudit, ASuccessfulDeployRecordsKindMessageAndSummary) {
    ASSERT_EQ(put("ann", one_route("press", "f1")).status, 200);
    // Takes the detail of the first deploy, so that the next take reads that of the second.
    audit_.take();
    // Longer than the 500 characters that are kept, both in the audit detail and with the stored
    // version.
    const std::string long_message(600, 'm');
    const auto reply = put("ann", one_route("press", "f2"), long_message);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["version"], 3);
    auto [detail, error] = audit_.take();
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(detail["kind"], "deploy");
    EXPECT_EQ(detail["message"], std::string(500, 'm'));
    // Going from f1 to f2 exchanges the node and its output, whose id contains the name, and with
    // them both edges. The source node stays as it is, so it is in no list but counts in the total
    // of 3.
    EXPECT_EQ(detail["summary"],
              parse(R"({"from_version":2,"to_version":3,"nodes_added":{"count":2,"ids":["f2","out_f2"]},)"
                    R"("nodes_modified":{"count":0,"ids":[]},"nodes_removed":{"count":2,"ids":["f1","out_f1"]},)"
                    R"("edges_added":2,"edges_removed":2,"nodes_total":3})"));
    const auto meta = bench_.versions->meta(3);
    // The lookup itself can fail, and it can find nothing. Both layers are checked before the
    // value is used.
    ASSERT_TRUE(meta && *meta);
    EXPECT_EQ((*meta)->message, std::string(500, 'm'));
    EXPECT_EQ((*meta)->actor, "ann");
}

TEST_F(FlowDeployAudit, ABlankMessageAddsNoKeyAndAControlNameBecomesUnknown) {
    // The name has control characters only, and the message has blanks and one control character.
    // Neither leaves any text.
    ASSERT_EQ(put("\x01\x02", one_route("press", "f1"), " \t\x03 ").status, 200);
    auto [detail, error] = audit_.take();
    EXPECT_FALSE(detail.contains("message"));
    const auto meta = bench_.versions->meta(2);
    ASSERT_TRUE(meta && *meta);
    EXPECT_EQ((*meta)->actor, "unknown");
    EXPECT_FALSE((*meta)->message.has_value());
}

TEST_F(FlowDeployAudit, ARefusedDeployRecordsItsErrorAndChangesNothing) {
    // All three edges lead to nodes that are not in the document.
    const std::string three_errors =
        R"({"nodes":[{"id":"f","type":"filter"}],"edges":[{"from":"f","to":"a"},{"from":"f","to":"b"},{"from":"f","to":"c"}]})";
    const auto reply = put("ann", three_errors);
    EXPECT_EQ(reply.status, 422);
    auto [detail, error] = audit_.take();
    EXPECT_EQ(detail["kind"], "deploy");
    ASSERT_TRUE(error.has_value());
    // The count is read from the reply, so the test asks that both agree and does not fix how many
    // errors the validation finds.
    EXPECT_EQ(*error, std::to_string(reply.body["errors"].size()) + " validation error(s)");
    EXPECT_EQ(bench_.live_version(), 1u);
}

TEST(FlowDeployWithoutEngine, AnswersTheExecutorRefusalAndAddsNoDetail) {
    pipeline::deploy::testing::Runtime runtime;
    AuditCtx audit;
    // A fresh state has no engine set.
    auto state = std::make_shared<ApiStateData>();
    DeployRequest request;
    request.message = "m";
    const auto reply = runtime.run(FlowApi::deploy(std::move(request), state, &audit));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, parse(R"({"ok":false,"error":"pipeline executor not installed"})"));
    EXPECT_TRUE(audit.take().first.empty());
}

TEST(DeploySummary, CountsNodesByIdAndEdgesByTheirKey) {
    // Two edges from a to b that differ only in their port, so they have two keys.
    const auto before =
        flow(R"({"nodes":[{"id":"a","type":"filter","x":1},{"id":"b","type":"filter"}],)"
             R"("edges":[{"id":"e1","from":"a","to":"b"},{"id":"e2","from":"a","from_port":"err","to":"b"}]})");
    // Node a has another `x`, and both edges now leave by the same port. Their ids differ but
    // their key is the same, so they count as one edge.
    const auto after = flow(R"({"nodes":[{"id":"a","type":"filter","x":2},{"id":"b","type":"filter"}],)"
                            R"("edges":[{"id":"new","from":"a","to":"b"},{"id":"x","from":"a","to":"b"}]})");
    const auto summary = deploy_summary(before, 4, after, 5);
    EXPECT_EQ(summary["nodes_modified"], parse(R"({"count":1,"ids":["a"]})"));
    EXPECT_EQ(summary["nodes_added"]["count"], 0);
    // The remaining key was there before under the id "e1", so nothing is added. The "err" key is
    // gone, which makes one removed, although both documents list two edges.
    EXPECT_EQ(summary["edges_added"], 0);
    EXPECT_EQ(summary["edges_removed"], 1);
    EXPECT_EQ(summary["nodes_total"], 2);
}

TEST(DeploySummary, AnIdListKeepsTheTwentySmallestIds) {
    std::vector<std::string> ids;
    // Added from 25 down to 1, so that the list is right only if it is sorted before it is cut.
    // The two digits make byte order and number order the same.
    for (int i = 25; i > 0; --i) ids.push_back(fmt::format("n{:02}", i));
    const auto list = summarize_ids(ids);
    EXPECT_EQ(list["count"], 25);
    ASSERT_EQ(list["ids"].size(), 20u);
    EXPECT_EQ(list["ids"][0], "n01");
    EXPECT_EQ(list["ids"][19], "n20");
}

TEST(JsonEdgeEntries, KeysAreTheIdOrTheEdgeKey) {
    // The fourth entry is the number 7, which is no object and is skipped. The empty id of the
    // third counts as none, and its missing `to` leaves the key ending in ">".
    const auto entries = json_edge_entries(parse(
        R"({"edges":[{"from":"a","to":"b"},{"id":"e","from":"a","to":"b"},{"id":"","from":"a","from_port":"err"},7]})"));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, "a[out]>b");
    EXPECT_EQ(entries[1].first, "e");
    EXPECT_EQ(entries[2].first, "a[err]>");
    EXPECT_TRUE(json_edge_entries(parse(R"({"nodes":[]})")).empty());
}

TEST(FlowStatsWindow, RatesComeFromTheOldestSnapshotOfTheLastFiveSeconds) {
    auto counters = std::make_shared<pipeline::executor::NodeCounterMap>();
    // The test keeps this pointer and changes the counters between ticks, as a running node would.
    auto stats = std::make_shared<pipeline::model::NodeStats>();
    counters->emplace("n", stats);
    pipeline::executor::LiveFlow live;
    live.node_counters = counters;
    // The second route leads to a node without counters. It must be left out of `sources` and not
    // shown with a rate of 0.
    live.route_summary = {{"press:*", "n"}, {"ghost:*", "missing"}};
    FlowStatsWindow window;
    const auto t0 = FlowStatsWindow::Clock::now();

    auto first = window.tick(t0, live);
    // With a single snapshot there is no time span to divide by, so the rate is 0.
    EXPECT_EQ(first["nodes"]["n"]["rate"], 0);
    // `dup` is left out while it is 0 and appears below once it is 1.
    EXPECT_FALSE(first["nodes"]["n"].contains("dup"));
    EXPECT_EQ(first["nodes"]["n"]["last_ts"], nullptr);
    EXPECT_EQ(first["sources"], parse(R"({"press:*":{"rate":0,"last_ts":null}})"));
    // The whole message of a node: its counters as the node statistics show them, and the rate.
    EXPECT_EQ(first["nodes"]["n"], parse(R"({"in":0,"out":0,"err":0,"avg_us":0,"last_ts":null,"last_error":null,"rate":0})"));

    stats->in = 10;
    stats->total_us = 45;
    stats->dup = 1;
    const auto later = window.tick(t0 + 4s, live);
    // 10 records over the 4 seconds since the first snapshot: 10 / 4 = 2.5.
    EXPECT_DOUBLE_EQ(later["nodes"]["n"]["rate"].get<double>(), 2.5);
    // 45 us over 10 records is 4.5, shown as the whole number 4.
    EXPECT_EQ(later["nodes"]["n"]["avg_us"], 4);
    EXPECT_EQ(later["nodes"]["n"]["dup"], 1);
    EXPECT_EQ(later["nodes"]["n"],
              parse(R"({"in":10,"out":0,"err":0,"dup":1,"avg_us":4,"last_ts":null,"last_error":null,"rate":2.5})"));

    // 10 more over the five seconds since the oldest snapshot.
    stats->in = 20;
    // 20 records over 5 seconds is 4. Measured from the last tick, one second ago, it would be 10.
    EXPECT_DOUBLE_EQ(window.tick(t0 + 5s, live)["nodes"]["n"]["rate"].get<double>(), 4.0);
    // A snapshot exactly five seconds old still counts; older ones go.
    EXPECT_EQ(window.size(), 3u);
    window.tick(t0 + 5001ms, live);
    // The snapshot of t0 is now 5001 ms old and goes while this tick's joins, so the size stays at
    // 3.
    EXPECT_EQ(window.size(), 3u);

    // The engine replaced the counters: never a negative rate.
    FlowStatsWindow fresh;
    fresh.tick(t0, live);
    // The counter falls from 20 to 3. As it is unsigned, a plain subtraction would wrap around to
    // a huge number.
    stats->in = 3;
    EXPECT_EQ(fresh.tick(t0 + 1s, live)["nodes"]["n"]["rate"], 0);
}

TEST(DebugRequest, ClientMessagesThatChangeTheWatch) {
    using Kind = pipeline::debug::WatchSelection::Kind;
    struct Case {
        std::string message;
        std::optional<Kind> kind;
        std::size_t ids;
    };
    // An id that is repeated or no string is left out, so ["a","b",3,"a"] gives two. A list that
    // leaves no id means the same as "off". A message that is not understood gives no selection at
    // all, which keeps the present watch, while Kind::none ends it.
    const std::vector<Case> cases = {
        {R"({"debug":"all"})", Kind::all_nodes, 0},
        {R"({"debug":"off"})", Kind::none, 0},
        {R"({"debug":["a","b",3,"a"]})", Kind::node_set, 2},
        {R"({"debug":[]})", Kind::none, 0},
        {R"({"debug":[1,2]})", Kind::none, 0},
        {R"({"debug":"ALL"})", std::nullopt, 0},
        {R"({"debug":5})", std::nullopt, 0},
        {R"({"other":"all"})", std::nullopt, 0},
        {R"(["debug"])", std::nullopt, 0},
        {"not json", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto selection = debug_request(c.message);
        ASSERT_EQ(selection.has_value(), c.kind.has_value()) << c.message;
        // Without a selection there is no kind to compare, and the assertion above has already
        // settled the case.
        if (!selection) continue;
        EXPECT_EQ(selection->kind, *c.kind) << c.message;
        EXPECT_EQ(selection->nodes.size(), c.ids) << c.message;
    }
    std::string many = R"({"debug":[)";
    // The ids have at most four digits, so 4096 of them take about 15 KB. The count bound is
    // reached long before the one on bytes.
    for (int i = 0; i < 5000; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    many += "]}";
    EXPECT_EQ(debug_request(many)->nodes.size(), kFlowDebugIds);
    // Long ids are kept up to the bytes the watch may hold.
    std::string long_ids = R"({"debug":["n1")";
    // Each id has 1001 or 1002 bytes. With "n1", the first ten and 55 more, 65122 bytes are held,
    // and another 1002 would pass the bound of 65536.
    for (int i = 0; i < 100; ++i) long_ids += ",\"" + std::to_string(i) + std::string(1000, 'x') + "\"";
    long_ids += "]}";
    const auto bounded = debug_request(long_ids);
    ASSERT_TRUE(bounded);
    EXPECT_TRUE(bounded->nodes.contains("n1"));
    std::size_t held = 0;
    for (const auto& id : bounded->nodes) held += id.size();
    EXPECT_LE(held, kFlowDebugIdBytes);
    // One more of the longest ids would not have fitted, so the list was not cut off too early.
    EXPECT_GT(held + 1002, kFlowDebugIdBytes) << "filled up to the bound";
}

TEST(EnvironmentInfo, TheColourIsConfiguredOrChosenByName) {
    EXPECT_EQ(release::environment_info(release::EnvironmentConfig{"PROD", std::nullopt, true}),
              parse(R"({"configured":true,"name":"PROD","color":"#dc2626","protected":true})"));
    // A colour of blanks counts as none, so the name decides.
    EXPECT_EQ(release::environment_info(release::EnvironmentConfig{"qa", " ", false})["color"], "#2563eb");
    // A configured colour is passed on as it is written.
    EXPECT_EQ(release::environment_info(release::EnvironmentConfig{"edge", "teal", false})["color"], "teal");
    EXPECT_EQ(release::environment_info(release::EnvironmentConfig{"edge", std::nullopt, false})["color"], "#64748b");
}

}  // namespace
}  // namespace kelm::api::routes
