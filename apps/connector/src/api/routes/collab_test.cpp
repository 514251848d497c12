// The shared draft through the real router and HTTP server: editors on real
// WebSocket clients, the draft, deploy and discard routes over a real engine
// with its version store on real files, and the room's start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes/collab.hpp"
#include "api/routes/routes_test_support.hpp"
#include "collab/room.hpp"
#include "core/instant.hpp"
#include "iam/request_text.hpp"

namespace kelm::api::routes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::asio::io_context;
using Socket = testing::websocket::stream<testing::tcp::socket>;
namespace bhttp = testing::bhttp;
namespace websocket = testing::websocket;
using pipeline::deploy::testing::one_route;
using testing::parse;

// Blocks until one whole message has arrived, with a new buffer each time so that nothing of an
// earlier message is parsed again. This form of read throws when the connection ends, so a closed
// socket ends the calling test with an exception. Where a close is a possible answer, use
// after_edit or ends_without_message instead.
json read_json(Socket& ws) {
    testing::beast::flat_buffer buffer;
    ws.read(buffer);
    return parse(testing::beast::buffers_to_string(buffer.data()));
}

// Returns once the message is written, which says nothing about the server having handled it. A
// test that needs the effect of an edit must first read the edit's broadcast on the same socket.
void write_text(Socket& ws, const std::string& text) {
    ws.text(true);
    ws.write(boost::asio::buffer(text));
}

// The next message of `type`, skipping the others (joins, presence).
json next_of(Socket& ws, std::string_view type) {
    // Skipped messages are consumed, so successive calls must ask for types in the order the
    // server sends them. There is no time limit: waiting for a type that never comes blocks until
    // the connection ends.
    while (true) {
        json message = read_json(ws);
        if (message.at("type") == type) return message;
    }
}

// The next broadcast of the ops `user` sent, skipping the others' (each
// editor also receives every other editor's ops).
json next_ops_of(Socket& ws, std::string_view user) {
    while (true) {
        json message = next_of(ws, "ops");
        if (message.value("user", "") == user) return message;
    }
}

// What an editor hears after sending an edit: the edit's broadcast or its
// refusal, or else the close of the socket.
struct AfterEdit {
    // Set for a broadcast as well as for a refusal; the caller tells them apart by `type`. Both
    // members stay empty when the read failed in some way other than a close, and then the test
    // has already been marked as failed.
    std::optional<json> reply;
    std::optional<websocket::close_reason> closed;
};
// Reads with an error code rather than an exception, because a close is one of the expected
// outcomes here. Presence and other messages are skipped, as in next_of.
AfterEdit after_edit(Socket& ws) {
    while (true) {
        testing::beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws.read(buffer, ec);
        // Beast reports this error only after a proper closing handshake, and `reason()` then
        // holds the code and text the server sent. A connection that just drops gives a different
        // error and counts as a failure below.
        if (ec == websocket::error::closed) return {std::nullopt, ws.reason()};
        if (ec) {
            // ASSERT macros cannot be used in a function that returns a value, so the failure is
            // recorded and an empty result goes back to the caller.
            ADD_FAILURE() << ec.message();
            return {};
        }
        json message = parse(testing::beast::buffers_to_string(buffer.data()));
        if (message.at("type") == "ops" || message.at("type") == "error") return {std::move(message), std::nullopt};
    }
}

// True when the server ends the connection before any message arrives.
bool ends_without_message(Socket& ws) {
    // Any read error counts as an end here, whether a close frame came or the connection was
    // simply dropped. A message that arrives first leaves `ec` clear and gives false.
    testing::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    return ec && buffer.size() == 0;
}

json node_set(std::string_view id, std::string_view when) {
    return json{{"t", "node_set"}, {"id", id}, {"set", {{"when", when}}}};
}

// Wraps each op in an object of its own, so two ops a and b become
// {"type":"ops","ops":[{"op":a},{"op":b}]}. Broadcasts have the same shape, with the `seq` the
// room gave the op beside it.
std::string ops_message(const std::vector<json>& ops) {
    json entries = json::array();
    for (const auto& op : ops) entries.push_back(json{{"op", op}});
    return json{{"type", "ops"}, {"ops", entries}}.dump();
}

// Starts nothing by itself: each test calls start_live, or start, before it opens a socket or
// sends a request. Whatever the server must see from the beginning, such as a replaced clock_, has
// to be set before that call.
class CollabOverHttp : public testing::EngineOverHttp {
protected:
    // The socket refers to the io_context it was opened on, so a test declares the context first
    // and lets its editors be destroyed before it.
    struct Editor {
        std::unique_ptr<Socket> ws;
        // The first message the server sent, kept because tests read the epoch, the environment
        // and the reason for read-only access from it. It is a snapshot of the join and is not
        // updated afterwards.
        json welcome;
    };

    Editor join(io_context& client, const std::string& token = testing::kToken) {
        return hello(open_socket(client, "/api/ws/collab", token));
    }
    // An editor signed in with a browser session rather than a token.
    Editor join_signed_in(io_context& client, const iam::CreatedSession& session) {
        auto ws = std::make_unique<Socket>(client);
        ws->next_layer().connect(testing::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
        // The decorator edits the upgrade request, so it must be set before the handshake. The
        // cookie text is captured by value because the stream keeps the callable after this
        // statement ends.
        ws->set_option(websocket::stream_base::decorator(
            [cookie = "kelm_session=" + session.id](websocket::request_type& req) {
                req.set(bhttp::field::cookie, cookie);
            }));
        ws->handshake(host_, "/api/ws/collab");
        return hello(std::move(ws));
    }
    // The welcome is read with read_json, not next_of, so that any message sent ahead of it fails
    // the check. The reply to the hello is consumed here, and later reads start with what follows
    // the join.
    static Editor hello(std::unique_ptr<Socket> ws) {
        Editor editor{std::move(ws), {}};
        write_text(*editor.ws, R"({"type":"hello"})");
        editor.welcome = read_json(*editor.ws);
        EXPECT_EQ(editor.welcome.at("type"), "welcome");
        return editor;
    }

    // POST /api/auth/logout as the browser of `session` sends it; the status.
    int sign_out(const iam::CreatedSession& session) {
        // Uses a connection of its own, so the editor's open WebSocket is touched only by what the
        // server does about the ended session.
        io_context client;
        testing::tcp::socket s(client);
        s.connect(testing::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/auth/logout", 11};
        req.set(bhttp::field::host, host_);
        req.set(bhttp::field::cookie, "kelm_session=" + session.id);
        // The cookie alone identifies the browser; the session's CSRF value goes with it in this
        // header, as it does for a request from the page.
        req.set("X-Kelm-CSRF", session.csrf);
        // Sets the Content-Length header from the body, which is empty here. It must come after
        // the body is final and before the write.
        req.prepare_payload();
        bhttp::write(s, req);
        testing::beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buffer, res);
        return res.result_int();
    }

    // `query` is appended as it stands, so it has to bring its own question mark, as in
    // "?flow=true". A status other than 200 is recorded as a failure but the body is still parsed.
    json draft(std::string_view query = "") {
        auto res = call(bhttp::verb::get, "/api/collab/draft" + std::string(query));
        EXPECT_EQ(res.result_int(), 200) << res.body();
        return parse(res.body());
    }

    std::pair<int, json> post(const std::string& target, std::string body = "{}",
                              const std::string& token = testing::kToken) {
        auto res = call(bhttp::verb::post, target, std::move(body), token);
        return {res.result_int(), parse(res.body())};
    }

    // Loads the live flow: one route whose filter is "f1".
    void start_live(std::optional<pipeline::ReleaseSettings> release = pipeline::ReleaseSettings{}) {
        start(std::move(release));
        // As in the service: sockets read the identity store on the pool.
        state_->blocking = pool_.get_executor();
        // Deployed as a promotion so that the same call also succeeds when `release` is
        // protected_prod(). The room is not asked for here; it starts with the first socket or
        // route that needs it.
        ASSERT_TRUE(bench_->deploy(one_route("press", "f1"), std::nullopt, pipeline::deploy::VersionKind::promotion)
                        .has_value());
    }
};

TEST_F(CollabOverHttp, EditorsConvergeOnOneDraft) {
    start_live();
    // The second round goes on with the draft the first one left. That is why the added node ids
    // carry the number of editors: n2_0 and n8_0 are different nodes, and no add collides with an
    // earlier one.
    for (const int editors : {2, 8}) {
        SCOPED_TRACE(editors);
        io_context client;
        std::vector<Editor> all;
        // Everyone joins before anyone edits. An editor that joined later would find earlier edits
        // in its welcome and would miss their broadcasts, and the count below would never be
        // reached.
        for (int i = 0; i < editors; ++i) all.push_back(join(client));
        for (int i = 0; i < editors; ++i)
            write_text(*all[i].ws, ops_message({node_set("f1", "x" + std::to_string(i)),
                                                json{{"t", "node_add"},
                                                     {"node",
                                                      {{"id", "n" + std::to_string(editors) + "_" + std::to_string(i)},
                                                       {"type", "filter"},
                                                       {"when", "y"}}}}}));
        // Each editor sees every applied edit, in one order for everyone.
        std::vector<std::vector<std::uint64_t>> seen(editors);
        // Each editor sends one message of two ops, so 2 editors make 4 applied ops and 8 make 16.
        // Ops are counted rather than messages, which keeps the loop right however the broadcasts
        // are grouped.
        for (int i = 0; i < editors; ++i) {
            std::size_t applied = 0;
            while (applied < static_cast<std::size_t>(2 * editors)) {
                const json ops = next_of(*all[i].ws, "ops");
                for (const auto& entry : ops.at("ops")) seen[i].push_back(entry.at("seq").get<std::uint64_t>());
                applied += ops.at("ops").size();
            }
        }
        for (int i = 1; i < editors; ++i) EXPECT_EQ(seen[i], seen[0]);
        std::vector<json> states;
        // By now each editor has received every op of the round, so nothing is left to change the
        // draft between the resyncs, and the answers can be compared whole.
        for (auto& editor : all) {
            write_text(*editor.ws, R"({"type":"resync"})");
            states.push_back(next_of(*editor.ws, "state"));
        }
        for (int i = 1; i < editors; ++i) EXPECT_EQ(states[i], states[0]);
        const json state = draft("?flow=true");
        EXPECT_EQ(state.at("peers").size(), static_cast<std::size_t>(editors));
        // Only this round's nodes are counted. With 8 editors the prefix is "n8_", and the two
        // "n2_" nodes still in the draft are passed over.
        std::size_t added = 0;
        for (const auto& node : state.at("flow").at("nodes"))
            if (node.at("id").get<std::string>().starts_with("n" + std::to_string(editors) + "_")) ++added;
        EXPECT_EQ(added, static_cast<std::size_t>(editors));
        for (auto& editor : all) editor.ws->close(websocket::close_code::normal);
    }
}

TEST_F(CollabOverHttp, FramesAfterTheHelloAreAnsweredAndTheSessionGoesOn) {
    start_live();
    io_context client;
    auto editor = join(client);
    // Text that is not JSON gets bad_message; JSON without a known string `type` gets
    // unknown_message, whether it is a bare string or has a number as its type. A second hello
    // falls in the latter group, because a hello is understood only as the first frame.
    const struct {
        std::string sent;
        std::string reply;
    } cases[] = {
        {R"({"type":"ping"})", R"({"type":"pong"})"},
        {R"("ping")", R"({"type":"error","code":"unknown_message","message":"unknown message type"})"},
        {R"({ping)", R"({"type":"error","code":"bad_message","message":"not JSON"})"},
        {R"({"type":"hello"})", R"({"type":"error","code":"unknown_message","message":"unknown message type"})"},
        {R"({"type":7})", R"({"type":"error","code":"unknown_message","message":"unknown message type"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        write_text(*editor.ws, c.sent);
        // Reads the very next message, so an extra reply to an earlier case would show up as a
        // mismatch in the following one.
        EXPECT_EQ(read_json(*editor.ws), parse(c.reply));
    }
}

TEST_F(CollabOverHttp, AFirstFrameThatIsNoHelloIsRefusedAndEndsTheSession) {
    start_live();
    // The three frames are a valid message of another type, text that is not JSON, and JSON that
    // is no object. All get the same refusal, unlike after the join, where such frames are told
    // apart and the session survives.
    for (const std::string_view first : {R"({"type":"ops","ops":[]})", "not json", "[1]"}) {
        SCOPED_TRACE(first);
        io_context client;
        auto ws = open_socket(client, "/api/ws/collab");
        write_text(*ws, std::string(first));
        EXPECT_EQ(read_json(*ws),
                  parse(R"({"type":"error","code":"hello_expected","message":"send {type:\"hello\"} first"})"));
        EXPECT_TRUE(ends_without_message(*ws));
    }
    EXPECT_EQ(draft().at("peers").size(), 0u) << "the refused clients never joined";
}

TEST_F(CollabOverHttp, AHelloWithAPositionOfTheWrongTypeJoinsAsWithout) {
    start_live();
    io_context client;
    auto ws = open_socket(client, "/api/ws/collab");
    // An epoch is a string and a seq is never negative, so neither value here can name a position.
    // The server then sends the whole state, mode "full", instead of refusing the client.
    write_text(*ws, R"({"type":"hello","epoch":5,"seq":-1})");
    const json welcome = read_json(*ws);
    EXPECT_EQ(welcome.at("type"), "welcome");
    EXPECT_EQ(welcome.at("mode"), "full");
}

TEST_F(CollabOverHttp, AtMost500OpsPerMessage) {
    start_live();
    io_context client;
    auto editor = join(client);
    for (const std::size_t count : {std::size_t{500}, std::size_t{501}}) {
        SCOPED_TRACE(count);
        // The ops are all the same, yet each one that is accepted takes a sequence number of its
        // own, even when it changes nothing. The first message therefore uses 1 to 500.
        std::vector<json> ops(count, node_set("f1", "z"));
        write_text(*editor.ws, ops_message(ops));
        if (count == 500) {
            // The 500 ops come back in one broadcast, so a single read takes them all and the next
            // round starts with an empty queue.
            EXPECT_EQ(next_of(*editor.ws, "ops").at("ops").size(), 500u);
        } else {
            EXPECT_EQ(next_of(*editor.ws, "error"),
                      parse(R"({"code":"too_many_ops","message":"at most 500 ops per message","type":"error"})"));
        }
    }
    // The refused message changed nothing: the next edit follows the 500.
    write_text(*editor.ws, ops_message({node_set("f1", "w")}));
    EXPECT_EQ(next_of(*editor.ws, "ops").at("ops").at(0).at("seq"), 501);
}

// The hello wait lasts 10 seconds, restarted by every ping.
TEST_F(CollabOverHttp, ASilentClientIsDroppedAfterTenSecondsAndAPingingOneStays) {
    start_live();
    io_context client;
    auto silent = open_socket(client, "/api/ws/collab");
    auto pinging = open_socket(client, "/api/ws/collab");
    // Taken after both handshakes, when the server's wait for the silent socket may already have
    // begun. The measured time can thus fall a little short of 10 seconds, which the lower bound
    // of 9500ms allows for.
    const auto opened = std::chrono::steady_clock::now();
    // The read blocks until the server gives up on the client, so it needs a thread of its own
    // while this one keeps the other socket pinging.
    auto silent_end = std::async(std::launch::async, [&] {
        const bool ended = ends_without_message(*silent);
        return std::make_pair(ended, std::chrono::steady_clock::now() - opened);
    });
    // Pings go out at about 4, 8 and 12 seconds. No gap reaches 10 seconds, but the total does, so
    // the socket survives only if a ping restarts the wait.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(4s);
        pinging->ping({});
    }
    const auto [ended, after] = silent_end.get();
    EXPECT_TRUE(ended);
    EXPECT_GE(after, 9500ms);
    EXPECT_LT(after, 12s);
    // A ping prolongs the wait without standing in for the hello: the client has still not joined
    // after 12 seconds and can do so now.
    write_text(*pinging, R"({"type":"hello"})");
    EXPECT_EQ(read_json(*pinging).at("type"), "welcome");
}

TEST_F(CollabOverHttp, AProtectedRoomIsReadOnlyAndFollowsEachLiveVersion) {
    start_live(testing::protected_prod());
    io_context client;
    auto editor = join(client);
    EXPECT_EQ(editor.welcome.at("reason"), "protected") << "even for the admin token";
    EXPECT_EQ(editor.welcome.at("environment"), "prod");
    // The edit is refused with an error and the socket stays open, which the reset read further
    // down depends on.
    write_text(*editor.ws, ops_message({node_set("f1", "z")}));
    const json refused = next_of(*editor.ws, "error");
    EXPECT_EQ(refused.at("code"), "read_only");
    EXPECT_EQ(refused.at("reason"), "protected");
    EXPECT_TRUE(draft().at("protected").get<bool>());

    // A promotion is the way into a protected environment.
    ASSERT_TRUE(bench_->deploy(one_route("press", "f2"), std::nullopt, pipeline::deploy::VersionKind::promotion));
    // The editor gets a reset with the new document, not just a notice, so its copy is replaced by
    // the flow that is now live.
    const json reset = next_of(*editor.ws, "reset");
    std::vector<std::string> ids;
    for (const auto& node : reset.at("state").at("nodes")) ids.push_back(node.at("id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"src_press", "f2", "out_f2"}));
    EXPECT_EQ(draft().at("base_version"), bench_->engine->flow_state().live()->version);

    // No no-changes check here: the shared deploy refuses the environment.
    const auto [status, body] = post("/api/collab/deploy");
    // The draft has no edits at this point, so the answer shows which check comes first: 403 for
    // the environment, where an unprotected one would give 409 no_changes.
    EXPECT_EQ(status, 403);
    EXPECT_EQ(body.at("code"), "protected_environment");
}

TEST_F(CollabOverHttp, DeployRefusals) {
    start_live();
    const std::uint64_t live = bench_->engine->flow_state().live()->version;
    {
        const auto [status, body] = post("/api/collab/deploy");
        EXPECT_EQ(status, 409);
        EXPECT_EQ(body, json({{"error", "the shared draft has no changes against the live flow"},
                              {"code", "no_changes"},
                              {"version", live}}));
    }
    io_context client;
    auto editor = join(client);
    write_text(*editor.ws, ops_message({node_set("f1", "changed")}));
    // Waits until the edit is in the draft. A deploy sent earlier could still find no changes and
    // be refused for that reason instead of the one under test.
    next_of(*editor.ws, "ops");

    {
        // 999 is not the live version, so the condition fails. The answer names the version that
        // is live, which lets a client compare and try again.
        const auto [status, body] = post("/api/collab/deploy", R"({"if_version":999})");
        EXPECT_EQ(status, 409);
        EXPECT_EQ(body.at("version"), live);
        EXPECT_EQ(draft().at("authors").size(), 1u) << "a refused deploy leaves the authors";
    }

    // While one deploy of the draft waits for the engine, a second is refused at once.
    auto permit = bench_->runtime.run(bench_->engine->flow_state().deploy_lock().acquire());
    // This request is not answered until the permit is given back, so it must run on another
    // thread.
    auto first = std::async(std::launch::async, [&] { return post("/api/collab/deploy"); });
    // The second goes once the first has claimed the draft: sent earlier,
    // it would claim it itself and wait behind the lock held here.
    const auto room = bench_->engine->collab_room();
    while (!room->draft_deploy_running()) {
        // Ends the test if the first deploy finishes without ever waiting, instead of polling for
        // a claim that will not come. The message, which takes the result out of the future, is
        // evaluated only on failure.
        ASSERT_NE(first.wait_for(1ms), std::future_status::ready) << "the first deploy ended: " << first.get().second;
    }
    // Answered while the engine's lock is still held, so the claim on the draft is checked before
    // the wait for that lock.
    const auto second = post("/api/collab/deploy");
    EXPECT_EQ(second.first, 409);
    EXPECT_EQ(second.second,
              json({{"error", "another deploy of the shared draft is running"}, {"code", "deploy_in_progress"}}));
    // Must come before `first.get()`: the first deploy is waiting for this permit and would never
    // finish.
    permit.reset();
    EXPECT_EQ(first.get().first, 200);

    // The first deploy left the draft equal to the live flow, so without another edit this one
    // would be refused with no_changes and prove nothing about the claim.
    write_text(*editor.ws, ops_message({node_set("f1", "again")}));
    next_of(*editor.ws, "ops");
    EXPECT_EQ(post("/api/collab/deploy").first, 200) << "the flag was cleared";
}

// Edits the draft accepts but the flow document cannot read: deploying the
// draft then must not replace the live flow with an empty one.
TEST_F(CollabOverHttp, ADraftThatIsNoReadableFlowIsNotDeployed) {
    start_live();
    const auto live = bench_->engine->flow_state().live();
    io_context client;
    auto editor = join(client);
    const struct {
        const char* name;
        json op;
        std::string fault;
    } cases[] = {
        {"flow name not a string",
         json{{"t", "flow_set"}, {"id", "main"}, {"set", {{"name", 5}}}},
         "flows[0].name: invalid type: integer `5`, expected a string"},
        {"flow disabled not a boolean",
         json{{"t", "flow_set"}, {"id", "main"}, {"set", {{"disabled", "yes"}}}},
         "flows[0].disabled: invalid type: string \"yes\", expected a boolean"},
        {"edge port not a string",
         json{{"t", "edge_add"}, {"edge", {{"id", "e9"}, {"from", "src_press"}, {"from_port", 7}, {"to", "out_f1"}}}},
         "edges[2].from_port: invalid type: integer `7`, expected a string"},
    };
    // In the edge case the fault is at edges[2] because the live flow's three nodes are joined by
    // two edges, at 0 and 1, and the new edge is appended after them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(*editor.ws, ops_message({c.op}));
        // The room takes the op although its value has the wrong type; the type is checked when
        // the draft is read as a flow for the deploy.
        ASSERT_EQ(next_of(*editor.ws, "ops").at("ops").size(), 1u) << "the edit is applied";
        const auto [status, body] = post("/api/collab/deploy");
        EXPECT_EQ(status, 422);
        EXPECT_EQ(body, json({{"code", "draft_unreadable"},
                              {"error", "the shared draft is not a readable flow document: " + c.fault}}));
        const auto now = bench_->engine->flow_state().live();
        EXPECT_EQ(now->version, live->version) << "nothing was deployed";
        ASSERT_NE(now->flow, nullptr);
        EXPECT_EQ(now->flow->nodes.size(), 3u);
        EXPECT_EQ(draft().at("authors").size(), 1u) << "the draft and its authors stay";
        // Puts the draft back to the live flow, so that the next case meets its own fault and not
        // this one. The reset this sends to the editor is skipped by the next next_of call.
        ASSERT_EQ(post("/api/collab/discard").first, 200);
    }

    // A readable draft still deploys, and the refusals left no deploy claimed.
    write_text(*editor.ws, ops_message({node_set("f1", "readable")}));
    next_of(*editor.ws, "ops");
    const auto [status, body] = post("/api/collab/deploy");
    ASSERT_EQ(status, 200) << body;
    const auto now = bench_->engine->flow_state().live();
    EXPECT_EQ(body.at("version"), now->version);
    ASSERT_NE(now->flow, nullptr);
    EXPECT_EQ(now->flow->nodes.size(), 3u);
}

// A deploy request whose coroutine is destroyed while it waits for the
// engine (its executor shut down) must not leave the draft's deploy taken.
TEST_F(CollabOverHttp, AnAbandonedDeployFreesTheDraftForTheNext) {
    start_live();
    io_context client;
    auto editor = join(client);
    write_text(*editor.ws, ops_message({node_set("f1", "changed")}));
    next_of(*editor.ws, "ops");

    auto permit = bench_->runtime.run(bench_->engine->flow_state().deploy_lock().acquire());
    {
        // Stands in for the server's executor. Leaving the block destroys it together with the
        // coroutine suspended on it, so the coroutine never runs to its end and only its
        // destructors can give up the claim.
        io_context abandoned;
        bool answered = false;
        boost::asio::co_spawn(abandoned, CollabApi::deploy(state_, "alice", nullptr, CollabDeployBody{}),
                              [&](std::exception_ptr, ApiReply) { answered = true; });
        std::pair<int, json> probe;
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        // co_spawn merely queues the coroutine, so it is run before each probe: a probe that came
        // first would claim the draft itself and wait behind the permit. The answer
        // deploy_in_progress shows that the coroutine holds the claim.
        do {
            abandoned.run_for(10ms);
            probe = post("/api/collab/deploy");
        } while (probe.second.value("code", "") != "deploy_in_progress" && std::chrono::steady_clock::now() < give_up);
        ASSERT_EQ(probe.second.value("code", ""), "deploy_in_progress") << probe.second;
        // Still unanswered, so the coroutine is waiting for the engine's lock and will be
        // destroyed in the middle of that wait.
        EXPECT_FALSE(answered);
    }
    // Released only after the abandoned coroutine is gone, so it cannot have finished its deploy
    // normally and given up the claim that way.
    permit.reset();
    const auto [status, body] = post("/api/collab/deploy");
    EXPECT_EQ(status, 200) << body;
}

// A shared-draft deploy keeps the live flow's other members (mocks and the
// like) as they stand when it takes the deploy lock: a deploy waiting
// before it that changes them is not undone.
TEST_F(CollabOverHttp, ADraftDeployKeepsTheMembersOfTheFlowItReplaces) {
    start_live();
    io_context client;
    auto editor = join(client);
    write_text(*editor.ws, ops_message({node_set("f1", "changed")}));
    next_of(*editor.ws, "ops");

    auto& lock = bench_->engine->flow_state().deploy_lock();
    // Holding the lock makes both deploys queue behind it. The waits on `waiting()` fix their
    // order: the PUT is first in line before the shared deploy is even sent.
    auto permit = bench_->runtime.run(lock.acquire());
    json doc = parse(one_route("press", "f1"));
    // A member the flow document does not know; it is carried along in `extra`, where the test
    // looks for it at the end.
    doc["x_note"] = "from the deploy before";
    const json body{{"flow", doc}, {"message", "put"}};
    auto put = std::async(std::launch::async, [&] { return call(bhttp::verb::put, "/api/flow", body.dump()); });
    while (lock.waiting() < 1) std::this_thread::sleep_for(1ms);
    auto shared = std::async(std::launch::async, [&] { return post("/api/collab/deploy"); });
    while (lock.waiting() < 2) std::this_thread::sleep_for(1ms);
    permit.reset();
    EXPECT_EQ(put.get().result_int(), 200);
    const auto [status, answer] = shared.get();
    // The live flow changed while this deploy was waiting, and it still succeeds, because the
    // request gave no if_version to hold it to the older one.
    EXPECT_EQ(status, 200) << answer;
    const auto live = bench_->engine->flow_state().live();
    ASSERT_TRUE(live->flow);
    ASSERT_TRUE(live->flow->extra.contains("x_note"));
    EXPECT_EQ(live->flow->extra.at("x_note"), "from the deploy before");
}

TEST_F(CollabOverHttp, ADeployCreditsTheOtherAuthorsAndAnnouncesItToEveryEditor) {
    start_live();
    const std::string ann_token = token_for("ann", iam::Role::Editor);
    const std::string bob_token = token_for("bob", iam::Role::Editor);
    io_context client;
    auto ann = join(client, ann_token);
    auto bob = join(client, bob_token);
    write_text(*ann.ws, ops_message({node_set("f1", "ann_said")}));
    // Waits until Ann's edit is applied, so she is among the draft's authors before Bob's edit
    // goes out.
    next_ops_of(*ann.ws, "ann");
    write_text(*bob.ws,
               ops_message({json{{"t", "node_add"}, {"node", {{"id", "extra"}, {"type", "filter"}, {"when", "b"}}}}}));
    // Bob may be sent Ann's ops first; the deploy must come after his own.
    next_ops_of(*bob.ws, "bob");

    // A message of nothing but spaces counts as none: it is null in the announcement and has no
    // value in the stored version.
    const auto [status, body] = post("/api/collab/deploy", R"({"message":"   "})", ann_token);
    ASSERT_EQ(status, 200) << body;
    // Ann edited the draft too, but she is the one deploying and appears as the actor, so only Bob
    // is left as co-author.
    EXPECT_EQ(body.at("co_authors"), json::array({"bob"}));
    const std::uint64_t version = body.at("version");
    for (auto* ws : {ann.ws.get(), bob.ws.get()}) {
        const json deployed = next_of(*ws, "deployed");
        EXPECT_EQ(deployed.at("via"), "collab");
        EXPECT_EQ(deployed.at("version"), version);
        EXPECT_EQ(deployed.at("actor"), "ann");
        EXPECT_TRUE(deployed.at("message").is_null());
        EXPECT_EQ(deployed.at("co_authors"), json::array({"bob"}));
    }
    const json state = draft();
    EXPECT_EQ(state.at("authors"), json::array());
    EXPECT_EQ(state.at("base_version"), version);
    EXPECT_EQ(state.at("unsaved").at("count"), 0);
    // Both the result and the optional inside it are checked before use, because the expectations
    // below reach through the two of them.
    auto stored = bench_->versions->meta(version);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->co_authors, std::vector<std::string>{"bob"});
    EXPECT_FALSE((*stored)->message.has_value());
}

TEST_F(CollabOverHttp, TheDraftRouteShowsTheDocumentOnRequestOnly) {
    start_live();
    EXPECT_FALSE(draft().contains("flow"));
    EXPECT_FALSE(draft("?flow=false").contains("flow"));
    EXPECT_TRUE(draft("?flow=true").at("flow").is_object());
    // A value other than true or false is refused, not quietly taken as false.
    EXPECT_EQ(call(bhttp::verb::get, "/api/collab/draft?flow=yes").result_int(), 400);
    const json state = draft();
    for (const char* key : {"epoch", "seq", "base_version", "authors", "peers", "live_version", "unsaved", "protected"})
        EXPECT_TRUE(state.contains(key)) << key;
}

TEST_F(CollabOverHttp, ADiscardResetsEveryEditorToTheLiveFlowUnderANewEpoch) {
    start_live();
    io_context client;
    auto editor = join(client);
    const std::string epoch = editor.welcome.at("epoch");
    write_text(*editor.ws, ops_message({node_set("f1", "gone soon")}));
    next_of(*editor.ws, "ops");
    const auto [status, body] = post("/api/collab/discard");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(body.at("discarded"), 1);
    EXPECT_NE(body.at("epoch"), epoch);
    EXPECT_EQ(body.at("version"), bench_->engine->flow_state().live()->version);
    // The editor and the caller must be told the same new epoch. A client that kept the old one
    // would hold a position in a draft that no longer exists.
    EXPECT_EQ(next_of(*editor.ws, "reset").at("epoch"), body.at("epoch"));
    // Nothing is left to discard, so the count is 0, but a new epoch begins all the same. The
    // epoch therefore tells discards apart, not contents.
    const auto [again, unchanged] = post("/api/collab/discard");
    EXPECT_EQ(again, 200);
    EXPECT_EQ(unchanged.at("discarded"), 0);
    EXPECT_NE(unchanged.at("epoch"), body.at("epoch"));
}

// The reset names who discarded as every other room message names people:
// one cleaned line.
TEST_F(CollabOverHttp, ADiscardNamesTheCallerByTheirDisplayName) {
    start_live();
    io_context client;
    auto editor = join(client);
    // The name is cut to 64 characters, so 70 letters lose their last 6. Control characters are
    // removed, and a name with nothing left after that becomes "unknown".
    const struct {
        std::string caller, by;
    } cases[] = {{std::string(70, 'a'), std::string(64, 'a')}, {"Ann\x01", "Ann"}, {"\x01\x02", "unknown"}};
    for (const auto& c : cases) {
        // Called directly so that the name reaches the route's code exactly as written here. The
        // draft has no edits, but each discard still sends a reset to read `by` from.
        ASSERT_EQ(CollabApi::discard(state_, c.caller, nullptr).status, 200);
        EXPECT_EQ(next_of(*editor.ws, "reset").at("by"), c.by) << c.caller;
    }
}

TEST_F(CollabOverHttp, WithoutAnEngineEveryCollaborationRouteAnswers503) {
    start(pipeline::ReleaseSettings{}, false);
    const json refusal = parse(R"({"ok":false,"error":"pipeline executor not installed"})");
    for (const auto& [verb, target] :
         {std::pair{bhttp::verb::get, "/api/collab/draft"}, std::pair{bhttp::verb::post, "/api/collab/deploy"},
          std::pair{bhttp::verb::post, "/api/collab/discard"}}) {
        auto res = call(verb, target, verb == bhttp::verb::post ? "{}" : "");
        EXPECT_EQ(res.result_int(), 503) << target;
        EXPECT_EQ(parse(res.body()), refusal) << target;
    }
    io_context client;
    // The handshake is expected to fail, so it is done by hand with an error code; the joining
    // helpers go on to exchange a hello.
    Socket ws(client);
    ws.next_layer().connect(testing::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
    boost::system::error_code ec;
    ws.handshake(host_, std::string("/api/ws/collab?token=") + testing::kToken, ec);
    EXPECT_TRUE(ec) << "no socket opens";
}

TEST_F(CollabOverHttp, TheRoomStartsOnceAndFollowsDeploysWhoeverAsksFirst) {
    start_live();
    // Two first callers at once, off the runtime: one room, one watcher.
    std::promise<void> go;
    // A shared future, because both threads wait on it. One set_value then releases them together,
    // which gives the two first calls the best chance to overlap.
    auto gate = go.get_future().share();
    auto ask = [&] {
        gate.wait();
        return bench_->engine->collab_room();
    };
    auto a = std::async(std::launch::async, ask);
    auto b = std::async(std::launch::async, ask);
    go.set_value();
    const auto room = a.get();
    EXPECT_EQ(room, b.get());
    // Gives the room that is already running, so this also shows that the engine kept the one both
    // callers received.
    EXPECT_EQ(bench_->engine->started_collab_room(), room);

    io_context client;
    auto editor = join(client);
    auto deployed = bench_->deploy(one_route("press", "f9"));
    ASSERT_TRUE(deployed);
    const json notice = next_of(*editor.ws, "deployed");
    EXPECT_EQ(notice.at("version"), deployed->version);
    // One watcher announces it once: nothing but the pong follows.
    std::this_thread::sleep_for(200ms);
    // The pong is used as a marker: messages arrive in order, so a second announcement made during
    // the pause would be read before it and fail the comparison.
    write_text(*editor.ws, R"({"type":"ping"})");
    EXPECT_EQ(read_json(*editor.ws), parse(R"({"type":"pong"})"));
}

// A deploy made while the first caller's room reads its draft is followed:
// the draft file is a pipe here, so the read waits while the test deploys.
TEST_F(CollabOverHttp, ADeployWhileTheRoomReadsItsDraftIsFollowed) {
    start_live();
    const auto path = bench_->engine->flow_state().flow_path()->parent_path() / "flow.draft.json";
    // The pipe must be in place before the room is first asked for. Opening a pipe for reading
    // blocks until someone opens it for writing, which holds the room's start at exactly this
    // step.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    auto room = std::async(std::launch::async, [&] { return bench_->engine->collab_room(); });
    int writer = -1;
    // Refused until the room has opened the pipe to read it.
    while ((writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        // ENXIO is what a non-blocking open for writing gives while the pipe has no reader, and
        // the loop tries again. Any other error would repeat forever, so it ends the test.
        ASSERT_EQ(errno, ENXIO) << std::strerror(errno);
        std::this_thread::sleep_for(1ms);
    }
    // Made while the room is blocked on its draft, with the flow it will start from possibly read
    // already. A watcher that began only with later versions would miss this one.
    auto deployed = bench_->deploy(one_route("press", "f9"));
    ASSERT_TRUE(deployed);
    ::close(writer);  // an empty draft: the room starts from the live flow it read
    ASSERT_TRUE(room.get());
    // The watcher runs on the runtime: its announcement comes in its time.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (draft().at("base_version") != deployed->version && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    // Checked again because the loop also ends when its 10 seconds are over.
    EXPECT_EQ(draft().at("base_version"), deployed->version);
}

TEST_F(CollabOverHttp, AViewerSeesEveryChangeButCannotEdit) {
    start_live();
    io_context client;
    auto viewer = join(client, token_for("vic", iam::Role::Viewer));
    auto editor = join(client);
    // The reason separates a lack of rights from a protected environment: "role" here, "protected"
    // for a room that nobody can edit.
    EXPECT_EQ(viewer.welcome.at("reason"), "role");
    write_text(*viewer.ws, ops_message({node_set("f1", "z")}));
    const json refused = next_of(*viewer.ws, "error");
    EXPECT_EQ(refused.at("code"), "read_only");
    EXPECT_EQ(refused.at("reason"), "role");
    write_text(*editor.ws, ops_message({node_set("f1", "by the editor")}));
    EXPECT_EQ(next_of(*viewer.ws, "ops").at("ops").at(0).at("op").at("set").at("when"), "by the editor");
}

// An editor's socket acts for its caller only while the credential it was
// opened with lasts: once that has ended, the next edit is refused with the
// close and never applied. The role is the one of the join, whatever it
// becomes; and the configured token cannot end.
TEST_F(CollabOverHttp, AnEditAfterTheCallersAccessEndedClosesTheSocketUnapplied) {
    const std::int64_t started = core::Instant::now().unix_millis();
    // Atomic because the server's threads read the time while the test sets it, and shared because
    // the clock_ function belongs to the fixture and outlives this test's body.
    auto now = std::make_shared<std::atomic<std::int64_t>>(started);
    clock_ = [now] { return now->load(); };
    start_live();

    enum class By { named_token, session, configured_token };
    // Filled according to the kind of credential: the token and its id for a named token, the
    // session and its user for a browser, and nothing for the configured token.
    struct Caller {
        std::string token;
        std::string token_id;
        iam::CreatedSession session;
        std::string user_id;
    };
    const auto revoke = [&](const std::string& id) {
        EXPECT_EQ(call(bhttp::verb::delete_, "/api/auth/tokens/" + id).result_int(), 200);
    };
    // Makes a token just to revoke it. The cases using this show that a socket is closed for the
    // end of its own credential and not for any revocation at all.
    const auto another_token_revoked = [&](const Caller&) {
        auto other = store().create_token("other-" + iam::random_token(6), iam::Role::Editor, "test", std::nullopt);
        ASSERT_TRUE(other);
        revoke(other->info.id);
    };
    const auto update_user = [&](const Caller& caller, std::string body) {
        EXPECT_EQ(call(bhttp::verb::put, "/api/auth/users/" + caller.user_id, std::move(body)).result_int(), 200);
    };
    // `change` runs between two edits on the same socket, and `ends` says whether the second one
    // must be met with a close. For the expiry case the clock is set to `expires_at` itself, so
    // the end instant already counts as ended.
    const struct {
        const char* what;
        By by;
        std::function<void(const Caller&)> change;
        bool ends;
    } cases[] = {
        {"its named token revoked", By::named_token, [&](const Caller& c) { revoke(c.token_id); }, true},
        {"another named token revoked", By::named_token, another_token_revoked, false},
        {"its session signed out", By::session, [&](const Caller& c) { EXPECT_EQ(sign_out(c.session), 200); }, true},
        {"its user disabled", By::session, [&](const Caller& c) { update_user(c, R"({"disabled":true})"); }, true},
        {"its session past its end", By::session, [&](const Caller& c) { now->store(c.session.expires_at); }, true},
        {"its user made a viewer", By::session,
         [&](const Caller& c) { update_user(c, R"({"role_override":"viewer"})"); }, false},
        {"the configured token, another token revoked", By::configured_token, another_token_revoked, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the clock change of the expiry case; otherwise the cases after it would run at
        // that later time.
        now->store(started);
        const std::string name = "caller-" + iam::random_token(6);
        Caller caller;
        if (c.by == By::named_token) {
            auto made = store().create_token(name, iam::Role::Editor, "test", std::nullopt);
            ASSERT_TRUE(made);
            caller.token = made->plain;
            caller.token_id = made->info.id;
        } else if (c.by == By::session) {
            auto user = store().upsert_login_user("sub-" + name, std::nullopt, name, iam::Role::Editor);
            ASSERT_TRUE(user);
            auto session = store().create_session(user->id, 3'600'000, std::nullopt, std::nullopt, false);
            ASSERT_TRUE(session);
            caller.session = *session;
            caller.user_id = user->id;
        }
        io_context client;
        auto editor = c.by == By::session ? join_signed_in(client, caller.session)
                                          : join(client, c.by == By::named_token ? caller.token : testing::kToken);
        EXPECT_TRUE(editor.welcome.at("reason").is_null()) << "joined as an editor";

        // An edit that succeeds first shows that the socket was able to edit, so a refusal
        // afterwards can only come from the change made in between.
        write_text(*editor.ws, ops_message({node_set("f1", name + " before")}));
        const AfterEdit before = after_edit(*editor.ws);
        ASSERT_TRUE(before.reply);
        ASSERT_EQ(before.reply->at("type"), "ops") << *before.reply;

        c.change(caller);
        // Read after the change and before the second edit, so the comparison below covers that
        // edit alone: the same number if it was refused, one more if it was applied.
        const json seq = draft().at("seq");
        write_text(*editor.ws, ops_message({node_set("f1", name + " after")}));
        const AfterEdit after = after_edit(*editor.ws);
        if (c.ends) {
            ASSERT_TRUE(after.closed) << (after.reply ? after.reply->dump() : "");
            // 1008 is the WebSocket code for a policy violation. The text tells the client that
            // its sign-in has ended, as opposed to a network fault after which it could simply
            // reconnect.
            EXPECT_EQ(after.closed->code, 1008);
            EXPECT_EQ(std::string_view(after.closed->reason.data(), after.closed->reason.size()), "signed out");
            EXPECT_EQ(draft().at("seq"), seq) << "the refused edit was not applied";
        } else {
            ASSERT_TRUE(after.reply);
            EXPECT_EQ(after.reply->at("type"), "ops") << *after.reply;
            EXPECT_EQ(draft().at("seq"), seq.get<std::uint64_t>() + 1);
            // Closed from this side only here; in the other branch the server has already
            // completed the close.
            editor.ws->close(websocket::close_code::normal);
        }
    }
}

}  // namespace
}  // namespace kelm::api::routes
