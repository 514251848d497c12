// The access checks behind the real HTTP server on a loopback socket, with
// credential checks and audit writes on a blocking pool and session
// refreshes on a lane of their own, as in the service: Host and Origin
// refusals, a WebSocket upgrade from a foreign Origin, the CSRF header, the
// audit row in place before the reply arrives, and a slow provider.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <boost/asio.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "api/api_test_support.hpp"
#include "core/blocking_pool.hpp"
#include "core/hash.hpp"
#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "http/http_server.hpp"
#include "iam/oidc/oidc_test_support.hpp"

namespace kelm::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Sends one greeting on opening, by which a client can tell that its upgrade got as far as the
// handler.
class QuietSession : public http::WebSocketSession {
public:
    void on_open(std::shared_ptr<http::WebSocketConnection> c) override { c->send_text("hello"); }
    void on_text(std::string) override {}
    void on_close(std::uint16_t) override {}
};

// Puts the guard behind a listening server. One thread runs the connections, two pools keep caller
// checks apart from handler work, and a separate lane takes session refreshes. Tests act as
// clients through call and read the outcome from the reply, the audit log and pool_runs_.
class AccessOverHttp : public testing::GuardFixture {
protected:
    void SetUp() override {
        GuardFixture::SetUp();
        security_->clock = {};
        RouterOptions options;
        options.security = security_;
        options.state = std::make_shared<ApiStateData>();
        // As start-up has it: the caller checks on a lane, handler work on a
        // pool of its own.
        options.access_lane = [this](std::function<void()> work) {
            // Counted on the handing-over side before the work is queued, so the number says how
            // many checks were handed to the pool, not how many have finished. The notification
            // wakes wait_for_pool_runs.
            pool_runs_.fetch_add(1);
            pool_runs_.notify_all();
            asio::post(pool_, std::move(work));
        };
        options.blocking = [this](std::function<void()> work) { asio::post(handler_pool_, std::move(work)); };
        options.refresh_lane = [this](std::function<void()> work) { refresh_lane_->post(std::move(work)); };
        router_ = std::make_shared<Router>(std::move(options));
        for (const auto& route : route_table()) {
            // Every route gets the same stub, since what is tested is whether a request reaches
            // it. An upgrade must be answered with a session, anything else with a fixed text.
            Handler h = [](RouteCall& call, ReplyFn done) {
                if (call.request.websocket_upgrade)
                    return done(http::WebSocketUpgrade{{}, std::make_shared<QuietSession>()});
                done(text_response(200, "reached"));
            };
            ASSERT_TRUE(router_->mount(route.method, route.pattern, std::move(h)));
        }
        // Port 0 lets the system pick a free port, so runs side by side do not collide. The port
        // is known only after binding, which is why host_ is put together at the end.
        auto bound = http::HttpServer::bind(io_, "127.0.0.1:0", router_);
        ASSERT_TRUE(bound) << bound.error().message;
        server_ = std::move(*bound);
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
        host_ = "127.0.0.1:" + std::to_string(server_->port());
    }
    void TearDown() override {
        // The order matters. The server shuts down while the connection thread still runs, as its
        // closing work needs that thread. Joining the thread next means no connection can post to
        // the lanes any more, and only then are they taken down. The base fixture goes last,
        // because work on the pools uses its store.
        server_->shutdown();
        server_->wait(2s);
        work_.reset();
        io_.stop();
        thread_.join();
        refresh_lane_.reset();
        pool_.join();
        handler_pool_.join();
        GuardFixture::TearDown();
    }

    // A blocking client for one request, with an io_context and a socket of its own, so that
    // several threads can call it at once. It returns when the whole reply has been read.
    bhttp::response<bhttp::string_body> call(bhttp::verb verb, const std::string& target,
                                             std::vector<http::Header> headers, bool with_host = true,
                                             std::string body = {}) {
        asio::io_context client;
        tcp::socket s(client);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        bhttp::request<bhttp::string_body> req{verb, target, 11};
        if (with_host) req.set(bhttp::field::host, host_);
        // insert adds a field beside any of the same name instead of replacing it, so with_host
        // set to false leaves Host entirely to the caller's list.
        for (const auto& h : headers) req.insert(h.name, h.value);
        req.body() = std::move(body);
        // Sets Content-Length from the body, so it has to follow the assignment of the body.
        req.prepare_payload();
        bhttp::write(s, req);
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buffer, res);
        return res;
    }

    asio::io_context io_;
    // Keeps run() from returning while the server has nothing to do. It is optional so that
    // TearDown can let go of it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
    // Two threads; the slow provider test sends three refreshing requests so as to outnumber them.
    asio::thread_pool pool_{2};
    // The test that occupies this pool posts one blocker per thread, so its count of two has to
    // follow this size.
    asio::thread_pool handler_pool_{2};
    // Optional so that TearDown can destroy it at a chosen moment, after the connection thread has
    // ended.
    std::optional<core::BlockingPool> refresh_lane_{std::in_place, 1};
    // Atomic because the connection thread raises it while the test's thread reads it and waits on
    // it.
    std::atomic<int> pool_runs_{0};
    std::unique_ptr<http::HttpServer> server_;
    std::thread thread_;
    std::string host_;
};

// The configured token is compared in memory, so its caller is checked on
// the connection's thread; a named token is looked up in auth.db, on the
// pool, and a wrong token is refused there too.
TEST_F(AccessOverHttp, OnlyStoredCredentialsAreCheckedOnThePool) {
    const struct {
        std::string what;
        std::string token;
        int status;
        int pool_runs;
    } cases[] = {
        {"configured token", testing::kToken, 200, 0},
        {"named token", tokens_.at("viewer"), 200, 1},
        {"unknown token", "not-a-token", 401, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter keeps rising over the cases, so each one is judged by its difference. The
        // reply has arrived by the time of the second reading, hence the check behind it has been
        // counted.
        const int before = pool_runs_.load();
        const auto res = call(bhttp::verb::get, "/api/status", {{"Host", host_}, bearer_of(c.token)});
        EXPECT_EQ(res.result_int(), c.status) << res.body();
        EXPECT_EQ(pool_runs_.load() - before, c.pool_runs);
    }
}

// Handler work that holds every thread of its pool keeps no caller at the
// door: the checks of stored credentials and the audit rows run apart.
TEST_F(AccessOverHttp, LongHandlerWorkKeepsNoCallerAtTheDoor) {
    std::promise<void> release;
    // A shared future lets both blockers wait for the same single release.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    for (int i = 0; i < 2; ++i)
        asio::post(handler_pool_, [released, &holding] {
            ++holding;
            released.wait();
        });
    while (holding.load() < 2) std::this_thread::sleep_for(1ms);
    const struct {
        std::string what;
        bhttp::verb verb;
        std::string target;
        std::string token;
    } cases[] = {
        {"a named token's read", bhttp::verb::get, "/api/status", tokens_.at("viewer")},
        {"an audited change", bhttp::verb::delete_, "/api/mocks/calls", tokens_.at("operator")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The call runs on another thread so that this one can give up waiting for it after ten
        // seconds.
        auto answer = std::async(std::launch::async, [&] {
            return call(c.verb, c.target, {{"Host", host_}, bearer_of(c.token)});
        });
        const bool in_time = answer.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(in_time);
        // A request stuck behind the blockers would make get() below wait for good, so they are
        // let go first. The early return then keeps set_value from being called a second time,
        // which would throw.
        if (!in_time) release.set_value();
        EXPECT_EQ(answer.get().result_int(), 200);
        if (!in_time) return;
    }
    // TearDown joins the handler pool and would hang if the blockers were still waiting.
    release.set_value();
}

// Repeats the main refusals over a socket, where the reply's body and headers can be checked as
// well. The asset without an Origin passes the guard in spite of its foreign Host and gets 404,
// because no dashboard is mounted.
TEST_F(AccessOverHttp, HostOriginAndCredentials) {
    const std::string token = tokens_.at("admin");
    const std::string same_origin = "http://" + host_;
    struct Case {
        std::string what;
        bhttp::verb verb;
        std::string target;
        std::vector<http::Header> headers;
        int status;
        std::string body;  // empty: not checked
    };
    const Case cases[] = {
        {"foreign host",
         bhttp::verb::get,
         "/api/status",
         {{"Host", "evil.example"}, bearer_of(token)},
         403,
         R"({"error":"forbidden host"})"},
        {"foreign origin",
         bhttp::verb::get,
         "/api/status",
         {{"Host", host_}, {"Origin", "https://evil.example"}, bearer_of(token)},
         403,
         R"({"error":"forbidden origin"})"},
        {"same origin",
         bhttp::verb::get,
         "/api/status",
         {{"Host", host_}, {"Origin", same_origin}, bearer_of(token)},
         200,
         "reached"},
        {"no credentials", bhttp::verb::get, "/api/status", {{"Host", host_}}, 401, R"({"error":"unauthorized"})"},
        {"webhook from anywhere",
         bhttp::verb::post,
         "/api/hooks/erp",
         {{"Host", "evil.example"}, {"Origin", "https://evil.example"}},
         200,
         "reached"},
        {"dashboard asset without origin", bhttp::verb::get, "/assets/x.js", {{"Host", "evil.example"}}, 404, ""},
        {"dashboard asset, foreign origin",
         bhttp::verb::get,
         "/assets/x.js",
         {{"Host", host_}, {"Origin", "https://evil.example"}},
         403,
         R"({"error":"forbidden origin"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases bring their own Host, so the client must not add a second one.
        const auto res = call(c.verb, c.target, c.headers, false);
        EXPECT_EQ(res.result_int(), c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(res.body(), c.body);
        }
        // The challenge header goes with a 401 and with nothing else: a 403 would not be cured by
        // sending credentials.
        EXPECT_EQ(!res[bhttp::field::www_authenticate].empty(), c.status == 401);
        // Refusals carry a request id too, although no handler ever saw the request.
        EXPECT_FALSE(res["x-request-id"].empty());
    }
}

TEST_F(AccessOverHttp, WebSocketUpgradeFromAForeignOriginIsRefused) {
    const std::string target = "/api/ws/flow?token=" + tokens_.at("viewer");
    // Tries a handshake with the given Origin and returns the server's answer with the first
    // message received. The message stays empty if the upgrade was refused.
    auto upgrade = [&](const std::string& origin) {
        asio::io_context client;
        websocket::stream<tcp::socket> ws(client);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        // The Beast client sends no Origin by itself; the decorator adds one to the handshake
        // request before it leaves.
        ws.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& req) { req.set(bhttp::field::origin, origin); }));
        websocket::response_type res;
        beast::error_code ec;
        // A refusal is an expected result here. This overload reports it through ec instead of
        // throwing and fills res, so status and body can still be compared.
        ws.handshake(res, host_, target, ec);
        std::string first;
        if (!ec) {
            beast::flat_buffer buffer;
            ws.read(buffer);
            first = beast::buffers_to_string(buffer.data());
            ws.close(websocket::close_code::normal);
        }
        return std::make_pair(res, first);
    };
    const auto [refused, nothing] = upgrade("https://evil.example");
    EXPECT_EQ(refused.result_int(), 403);
    EXPECT_EQ(refused.body(), R"({"error":"forbidden origin"})");
    EXPECT_EQ(nothing, "");

    // The same token and target as before, so the Origin alone makes the difference between 403
    // and 101.
    const auto [accepted, hello] = upgrade("http://" + host_);
    EXPECT_EQ(accepted.result_int(), 101);
    EXPECT_EQ(hello, "hello");
}

// A session cookie is sent by a browser without the page's doing, so a change made with one must
// also carry the session's CSRF value. The PUT is refused without it and passes with it; the read
// at the end needs none.
TEST_F(AccessOverHttp, CsrfAndTheAuditRowBeforeTheReply) {
    auto user = store().upsert_login_user("sub", "u@x", "Una", iam::Role::Editor);
    ASSERT_TRUE(user);
    auto session = store().create_session(user->id, 3'600'000, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(session);
    const http::Header cookie{"Cookie", "kelm_session=" + session->id};
    const http::Header host{"Host", host_};

    auto refused = call(bhttp::verb::put, "/api/flow", {host, cookie}, false);
    EXPECT_EQ(refused.result_int(), 403);
    EXPECT_EQ(refused.body(), R"({"error":"missing or invalid X-Kelm-CSRF header"})");
    auto rows = audit_rows();
    // The refusal alone has written a row by now; setting up the user and the session through the
    // store left none.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["action"], "auth.csrf");
    EXPECT_EQ(rows[0]["ip"], "127.0.0.1");

    auto passed = call(bhttp::verb::put, "/api/flow", {host, cookie, {"X-Kelm-CSRF", session->csrf}}, false);
    EXPECT_EQ(passed.result_int(), 200);
    // Written before the reply left: no waiting here.
    rows = audit_rows();
    // Newest first: the passed deploy is at the front and the earlier refusal behind it.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["action"], "flow.deploy");
    EXPECT_EQ(rows[0]["result"], "ok");
    EXPECT_EQ(rows[0]["actor"], "Una");
    // The id in the reply is the one in the row, so a client's report can be matched to the audit
    // log.
    EXPECT_EQ(rows[0]["request_id"], std::string(passed["x-request-id"]));

    EXPECT_EQ(call(bhttp::verb::get, "/api/flow", {host, cookie}, false).result_int(), 200);
}

TEST_F(AccessOverHttp, AnOversizedBodyOnAnAuditedRouteIsAuditedWithItsRequestId) {
    // Read from the route table, so the test follows a changed limit. A limit still at 0 would
    // mean that the route was not found.
    std::size_t limit = 0;
    for (const auto& route : route_table())
        if (route.method == "PUT" && route.pattern == "/api/flow") limit = route.body_limit;
    ASSERT_GT(limit, 0u);
    // One byte over is the smallest body that must be refused: for a limit of 1000, 1001 bytes.
    // The caller is an admin, so nothing but the size stands in the way.
    const auto res = call(bhttp::verb::put, "/api/flow", {{"Host", host_}, bearer_of(tokens_.at("admin"))}, false,
                          std::string(limit + 1, 'x'));
    EXPECT_EQ(res.result_int(), 413);
    ASSERT_FALSE(res["x-request-id"].empty());
    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    // The handler never ran, yet the attempt is recorded under the route's usual action, with the
    // 413 as its status.
    EXPECT_EQ(rows[0]["action"], "flow.deploy");
    EXPECT_EQ(rows[0]["result"], "error");
    EXPECT_EQ(rows[0]["status"], 413);
    EXPECT_EQ(rows[0]["request_id"], std::string(res["x-request-id"]));
}

using Response = bhttp::response<bhttp::string_body>;

// Single sign-on against a provider whose token endpoint answers only when
// the test releases it.
class RefreshOverHttp : public AccessOverHttp {
protected:
    // The provider must be serving before the client is created from its address. The server is
    // already running and shares this security object, so the sign-in settings reach it without a
    // restart; no request is sent until SetUp has returned.
    void SetUp() override {
        AccessOverHttp::SetUp();
        provider_.serve_standard({});
        iam::OidcConfig oidc;
        oidc.issuer = provider_.base();
        oidc.client_id = "kelm";
        oidc.client_secret = "shh";
        security_->iam->auth.oidc = oidc;
        auto client = iam::OidcClient::create(oidc);
        ASSERT_TRUE(client) << client.error().message;
        security_->iam->oidc = *client;
        fresh_log();
    }
    void TearDown() override {
        // A test that ended early may have left the token endpoint held. Releasing it first keeps
        // a waiting refresh from holding up the shutdown below.
        provider_.release("/token");
        drop_log();
        AccessOverHttp::TearDown();
    }

    // Swaps in an empty buffer, so that logged() sees nothing from before this call. It keeps the
    // last 64 lines.
    void fresh_log() {
        drop_log();
        log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        core::module_logger("kelm_loom::iam")->sinks().push_back(log_);
    }
    // The logger is found by name and outlives the fixture, so the sink has to be taken out again
    // or it would go on collecting for later tests. On the first call log_ is still null and
    // nothing is removed.
    void drop_log() {
        auto& sinks = core::module_logger("kelm_loom::iam")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), log_), sinks.end());
    }
    bool logged(const std::string& text) {
        for (const auto& line : log_->last_formatted())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // A viewer's session; a due one's provider token ran out a second ago.
    iam::CreatedSession sign_in(const std::string& subject, bool due) {
        auto user = store().upsert_login_user(subject, std::nullopt, subject, iam::Role::Viewer);
        EXPECT_TRUE(user) << user.error().message;
        const std::int64_t now = core::Instant::now().unix_millis();
        // A due session has a provider expiry 1000 ms in the past and a refresh token to renew it
        // with. The other has neither, so there is nothing to refresh.
        auto made = due ? store().create_session(user->id, 3'600'000, now - 1000, "rt-" + subject, false)
                        : store().create_session(user->id, 3'600'000, std::nullopt, std::nullopt, false);
        EXPECT_TRUE(made) << made.error().message;
        return *made;
    }
    // The cookie holds the plain id, but the store is asked by its SHA-256 hash. The outer result
    // says whether the lookup worked, the inner one whether a session was found; a failed lookup
    // counts as not kept.
    bool session_kept(const iam::CreatedSession& s) {
        auto row = store().session_user(core::sha256_hex(s.id));
        return row && row->has_value();
    }

    // Each request gets a thread of its own, as call blocks until the reply. The credential is
    // captured by copy because the caller's argument is gone before the thread is done.
    std::future<Response> get_status(http::Header credential) {
        return std::async(std::launch::async,
                          [this, credential] { return call(bhttp::verb::get, "/api/status", {credential}); });
    }
    // Until the pool has been handed `n` more checks than `from`.
    void wait_for_pool_runs(int from, int n) {
        // wait returns at once if the counter has moved on from `seen`, so a check handed over
        // between load and wait is not missed. From 4 with n of 3, the loop ends when the counter
        // reaches 7.
        for (int seen = pool_runs_.load(); seen < from + n; seen = pool_runs_.load()) pool_runs_.wait(seen);
    }

    iam::testing::FakeProvider provider_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
};

// Three requests whose sessions need a refresh, more than the pool's two
// threads, wait for a provider that does not answer; a session that needs
// no refresh and a named token are answered meanwhile. Released, the waiting
// requests get what the provider decided, a refusal ending their sessions.
TEST_F(RefreshOverHttp, ASlowProviderHoldsOnlyTheRequestsThatRefresh) {
    // Well inside the provider client's 10 s time-out, so that a parked pool
    // shows as no answer rather than a late one.
    constexpr auto kBound = 5s;
    struct Case {
        std::string what;
        nlohmann::json reply;
        int reply_status;
        int status;  // of the refreshing requests
        std::string body;
        bool kept;  // their sessions afterwards
    };
    const Case cases[] = {
        {"renewed", {{"access_token", "a"}, {"expires_in", 600}}, 200, 200, "reached", true},
        {"refused", {{"error", "invalid_grant"}}, 400, 401, R"({"error":"unauthorized"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_log();
        // The answer is set and the endpoint held before any request goes out; otherwise the first
        // refresh could finish without waiting.
        provider_.set_json("/token", c.reply, c.reply_status);
        provider_.hold("/token");
        // Hits add up over the cases, so each case counts from its own starting value.
        const int token_calls = provider_.hits("/token");
        std::vector<iam::CreatedSession> due;
        // The case name is part of the subject, as in "renewed-0", so the second case signs in
        // users of its own and not those of the first.
        for (int i = 0; i < 3; ++i) due.push_back(sign_in(c.what + "-" + std::to_string(i), true));
        const auto current = sign_in(c.what + "-current", false);

        const int runs = pool_runs_.load();
        std::vector<std::future<Response>> refreshing;
        for (const auto& s : due) refreshing.push_back(get_status({"Cookie", "kelm_session=" + s.id}));
        // All three checks must have been handed to the pool, and one refresh must be stuck at the
        // provider, before the other requests start. Sent earlier, these could be answered before
        // there was anything to wait behind.
        wait_for_pool_runs(runs, 3);
        EXPECT_TRUE(provider_.wait_held("/token", 1, kBound));

        std::vector<std::future<Response>> others;
        others.push_back(get_status({"Cookie", "kelm_session=" + current.id}));
        others.push_back(get_status(bearer_of(tokens_.at("viewer"))));
        std::vector<bool> in_time;
        // Noted while the provider is still held and judged only after its release: a request that
        // was stuck can then finish, and get() below returns instead of hanging.
        for (auto& other : others) in_time.push_back(other.wait_for(kBound) == std::future_status::ready);
        provider_.release("/token");

        for (std::size_t i = 0; i < others.size(); ++i) {
            EXPECT_TRUE(in_time[i]) << "request " << i << " waited for the provider";
            EXPECT_EQ(others[i].get().result_int(), 200);
        }
        for (auto& waiting : refreshing) {
            const Response res = waiting.get();
            EXPECT_EQ(res.result_int(), c.status);
            EXPECT_EQ(res.body(), c.body);
        }
        // One token request per due session: nothing was retried, and the other two callers caused
        // none.
        EXPECT_EQ(provider_.hits("/token") - token_calls, 3);
        // A renewed session stays in the store, a refused one is gone, so its cookie is of no
        // further use.
        for (const auto& s : due) EXPECT_EQ(session_kept(s), c.kept);
        // The line must be there after a refusal and absent after a renewal; the buffer emptied at
        // the top of the loop keeps one case's lines out of the next.
        EXPECT_EQ(logged("OIDC refresh failed, ending the session: "), !c.kept);
    }
}

}  // namespace
}  // namespace kelm::api
