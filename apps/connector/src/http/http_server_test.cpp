// The HTTP server against real clients on loopback: keep-alive, the header
// decision before the body, body limits, chunked streams, WebSockets and the
// graceful stop.
#include "http/http_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/log_capture_test_support.hpp"
#include "http/io_threads.hpp"

namespace kelm::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Whether `done` became true within `limit`, looked at every 10 ms.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    return done();
}

}  // namespace

class EchoSession : public WebSocketSession {
public:
    void on_open(std::shared_ptr<WebSocketConnection> c) override { conn = std::move(c); }
    void on_text(std::string m) override {
        if (m == "ping me") {
            conn->send_ping("srv");
            return;
        }
        conn->send_text("echo:" + std::to_string(m.size()));
    }
    void on_ping(std::string_view p) override { pings.push_back(std::string(p)); }
    void on_pong(std::string_view p) override { pongs.push_back(std::string(p)); }
    void on_close(std::uint16_t code) override { closed.set_value(code); }

    std::shared_ptr<WebSocketConnection> conn;
    std::vector<std::string> pings, pongs;
    std::promise<std::uint16_t> closed;
};

class ChunkStream : public BodyStream {
public:
    void next(std::function<void(std::optional<std::string>)> deliver) override {
        if (i < 3) {
            deliver("part" + std::to_string(i++));
        } else {
            deliver(std::nullopt);
        }
    }
    int i = 0;
};

// One chunk of `size` bytes, then the end.
class OneChunkStream : public BodyStream {
public:
    explicit OneChunkStream(std::size_t size) : size_(size) {}
    void next(std::function<void(std::optional<std::string>)> deliver) override {
        if (sent_) return deliver(std::nullopt);
        sent_ = true;
        deliver(std::string(size_, 'c'));
    }
    void cancel() override {}

private:
    std::size_t size_;
    bool sent_ = false;
};

// More than the socket buffers of both ends hold.
constexpr std::size_t kBigReply = 32u << 20;

// Routes by target; counts what the server asked of it.
class TestService : public Service {
public:
    void on_head(Request& r, std::function<void(HeadDecision)> done) override {
        ++heads;
        HeadDecision d;
        if (r.target == "/secret" && !r.header("Authorization")) {
            d.reply = Response::json(401, R"({"error":"unauthorized"})");
        } else if (r.target == "/small") {
            d.body_limit = 16;
        } else if (r.target == "/prompt") {
            d.body_deadline = std::chrono::milliseconds(300);
        } else if (r.target == "/expired") {
            d.body_deadline = std::chrono::milliseconds(0);
        }
        done(std::move(d));
    }
    void handle(Request& r, std::function<void(Reply)> done) override {
        ++handled;
        {
            std::lock_guard lock(threads_mu);
            threads.insert(std::this_thread::get_id());
        }
        if (r.target == "/stream") {
            done(StreamingResponse{200, {{"content-type", "text/event-stream"}}, std::make_shared<ChunkStream>()});
        } else if (r.target == "/big-stream") {
            done(StreamingResponse{200, {}, std::make_shared<OneChunkStream>(kBigReply)});
        } else if (r.target == "/big") {
            done(Response::text(200, std::string(kBigReply, 'b')));
        } else if (r.target == "/ws") {
            done(WebSocketUpgrade{{{"x-test", "yes"}}, echo});
        } else if (r.target == "/slow") {
            // Answered from another thread once the test lets it go.
            std::thread([this, done = std::move(done)] {
                release.get_future().wait();
                done(Response::text(200, "slow done"));
            }).detach();
            in_flight.set_value();
        } else if (r.target == "/wait") {
            // Waits for nothing but its cancellation.
            r.cancellation->on_cancel([this, done = std::move(done)] {
                done(Response::text(200, "cancelled"));
                wait_cancelled.set_value();
            });
            wait_in_flight.set_value();
        } else if (r.target == "/held") {
            auto cancellation = r.cancellation;
            std::thread([this, cancellation, done = std::move(done)] {
                release_held.get_future().wait();
                held_was_cancelled = cancellation->cancelled();
                done(Response::text(200, "held done"));
            }).detach();
            held_in_flight.set_value();
        } else if (r.target == "/huge-header" || r.target == "/huge-header-no-content") {
            // More than a Beast field holds.
            auto res = Response::text(r.target == "/huge-header" ? 200 : 204, "ok");
            res.headers.push_back({"x-huge", std::string(70'000, 'h')});
            res.headers.push_back({"x-small", "s"});
            done(std::move(res));
        } else if (r.target == "/no-content" || r.target == "/not-modified" || r.target == "/informational") {
            // A body that such an answer must not carry.
            const int status = r.target == "/no-content" ? 204 : r.target == "/not-modified" ? 304 : 150;
            done(Response::text(status, "stray body"));
        } else {
            done(Response::text(
                200, fmt::format("{} {} body={} peer={}", r.method, r.target, r.body.size(), r.peer_address)));
        }
    }
    std::atomic<int> heads{0}, handled{0};
    std::mutex threads_mu;
    std::set<std::thread::id> threads;  // that handled a request
    std::shared_ptr<EchoSession> echo = std::make_shared<EchoSession>();
    std::promise<void> in_flight, release;
    std::promise<void> wait_in_flight, wait_cancelled;
    std::promise<void> held_in_flight, release_held;
    std::atomic<bool> held_was_cancelled{false};
};

// Every case runs with connections on strands of one shared context and
// with connections spread over threads that each run a context of their own.
class HttpServerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        service = std::make_shared<TestService>();
        if (GetParam()) connection_threads.emplace(2);
        auto bound =
            HttpServer::bind(io, "127.0.0.1:0", service, {}, connection_threads ? &*connection_threads : nullptr);
        ASSERT_TRUE(bound.has_value()) << bound.error().message;
        server = std::move(*bound);
        server->start();
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        if (server) {
            server->shutdown();
            server->wait(2s);
        }
        if (connection_threads) connection_threads->stop();
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    // A second server on the fixture's contexts, with limits of its own.
    std::unique_ptr<HttpServer> start_server(const ServerLimits& limits) {
        auto bound =
            HttpServer::bind(io, "127.0.0.1:0", service, limits, connection_threads ? &*connection_threads : nullptr);
        EXPECT_TRUE(bound.has_value()) << bound.error().message;
        if (!bound) return nullptr;
        (*bound)->start();
        return std::move(*bound);
    }
    // A connection to `at` that the server closes without reading from it.
    void expect_closed_at_once(const tcp::endpoint& at) {
        tcp::socket refused(client_io);
        refused.connect(at);
        const timeval give_up{30, 0};
        ::setsockopt(refused.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &give_up, sizeof give_up);
        char byte;
        boost::system::error_code ec;
        refused.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
    tcp::socket connect() {
        tcp::socket s(client_io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        return s;
    }
    bhttp::response<bhttp::string_body> roundtrip(tcp::socket& s, bhttp::request<bhttp::string_body> req) {
        req.set(bhttp::field::host, "localhost");
        req.prepare_payload();
        bhttp::write(s, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buffer, res);
        return res;
    }
    struct Closing {
        std::string received;
        boost::system::error_code how;  // timed_out: the server never closed
    };
    // Sends `request` and collects what the server sends until it closes the
    // connection, for ten seconds at most. A server that closes before it has
    // read the whole request may fail the write; that is not looked at.
    Closing send_until_closed(tcp::socket& s, const std::string& request = {}) {
        Closing out;
        bool done = false;
        std::array<char, 16384> chunk{};
        std::function<void()> read_more = [&] {
            s.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
                out.received.append(chunk.data(), n);
                if (!ec) return read_more();
                out.how = ec;
                done = true;
            });
        };
        if (!request.empty())
            asio::async_write(s, asio::buffer(request), [](boost::system::error_code, std::size_t) {});
        read_more();
        client_io.restart();
        client_io.run_for(10s);
        const bool finished = done;
        // Nothing may stay pending on this frame's buffers.
        boost::system::error_code ignored;
        s.cancel(ignored);
        client_io.restart();
        client_io.run();
        if (!finished) out.how = asio::error::timed_out;
        return out;
    }
    static bool closed(const boost::system::error_code& ec) {
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
    std::optional<IoThreads> connection_threads;
    asio::io_context client_io;
    beast::flat_buffer buffer;
    std::shared_ptr<TestService> service;
    std::unique_ptr<HttpServer> server;
    std::vector<std::thread> threads;
};

TEST_P(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    auto s = connect();
    for (int i = 0; i < 3; ++i) {
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/echo?x=%20", 11};
        req.body() = "abc";
        auto res = roundtrip(s, req);
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), "POST /echo?x=%20 body=3 peer=127.0.0.1");
        EXPECT_TRUE(res.keep_alive());
    }
    EXPECT_EQ(service->handled.load(), 3);
}

// HEAD gets the GET answer's headers, its length included, and no body; the
// connection then serves the next request.
TEST_P(HttpServerTest, HeadSendsTheLengthOfTheGetAnswerWithoutItsBody) {
    auto s = connect();
    bhttp::request<bhttp::string_body> get{bhttp::verb::get, "/same", 11};
    const auto got = roundtrip(s, get);
    bhttp::request<bhttp::empty_body> head{bhttp::verb::head, "/same", 11};
    head.set(bhttp::field::host, "localhost");
    bhttp::write(s, head);
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);
    bhttp::read(s, buffer, parser);
    EXPECT_EQ(parser.get().result_int(), 200u);
    // "GET /same" and "HEAD /same" differ by one byte in the echoed text.
    EXPECT_EQ(std::string(parser.get()[bhttp::field::content_length]), std::to_string(got.body().size() + 1));
    EXPECT_EQ(roundtrip(s, get).body(), got.body());
}

// A header value longer than a Beast field holds is answered, never a
// connection ended unanswered: a HEAD gets the GET answer's head whole, an
// answer that only Beast writes (204 here) goes without that one header.
TEST_P(HttpServerTest, AHeaderTooLongForBeastNeverEndsTheConnectionUnanswered) {
    const std::string huge = "\r\nx-huge: " + std::string(70'000, 'h') + "\r\n";
    struct Case {
        const char* request;
        const char* status_line;
        bool has_huge;
    };
    for (const Case& c : {Case{"HEAD /huge-header HTTP/1.1", "HTTP/1.1 200 OK\r\n", true},
                          Case{"GET /huge-header HTTP/1.1", "HTTP/1.1 200 OK\r\n", true},
                          Case{"GET /huge-header-no-content HTTP/1.1", "HTTP/1.1 204 No Content\r\n", false}}) {
        SCOPED_TRACE(c.request);
        auto s = connect();
        const auto got = send_until_closed(s, std::string(c.request) + "\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(closed(got.how)) << got.how.message();
        ASSERT_TRUE(got.received.starts_with(c.status_line)) << got.received.substr(0, 200);
        EXPECT_EQ(got.received.find(huge) != std::string::npos, c.has_huge);
        EXPECT_NE(got.received.find("\r\nx-small: s\r\n"), std::string::npos);
        const bool head = std::string_view(c.request).starts_with("HEAD");
        if (c.has_huge) EXPECT_NE(got.received.find("\r\nContent-Length: 2\r\n"), std::string::npos);
        EXPECT_EQ(got.received.ends_with("\r\n\r\nok"), c.has_huge && !head);
    }
}

// 1xx, 204 and 304 answers go out without the body a handler gave them
// (a mock may answer any status), instead of ending the connection
// unanswered. After 204 and 304 the connection serves the next request; an
// interim status as the final answer closes it, as its client waits for
// another answer.
TEST_P(HttpServerTest, BodilessAnswersDropTheirBody) {
    struct Case {
        const char* target;
        unsigned status;
        bool keeps_connection;
    };
    for (const Case& c : {Case{"/no-content", 204u, true}, Case{"/not-modified", 304u, true},
                          Case{"/informational", 150u, false}}) {
        SCOPED_TRACE(c.target);
        auto s = connect();
        bhttp::request<bhttp::string_body> get{bhttp::verb::get, c.target, 11};
        const auto res = roundtrip(s, get);
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_TRUE(res.body().empty());
        if (c.keeps_connection) {
            bhttp::request<bhttp::string_body> next{bhttp::verb::get, "/after", 11};
            EXPECT_EQ(roundtrip(s, next).result_int(), 200);
        } else {
            EXPECT_FALSE(res.keep_alive());
            const auto rest = send_until_closed(s);
            EXPECT_TRUE(closed(rest.how)) << rest.how.message();
            EXPECT_EQ(rest.received, "");
        }
    }
}

// A header over the limit is 414 when its request line alone is, else 431;
// either closes the connection.
TEST_P(HttpServerTest, AnOverlongRequestLineIs414AndOverlongFieldsAre431) {
    const std::string long_text(70 * 1024, 'a');
    std::string many_fields;
    for (int i = 0; many_fields.size() < 70 * 1024; ++i)
        many_fields += fmt::format("X-Filler-{}: {}\r\n", i, std::string(100, 'b'));
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
    };
    const Case cases[] = {
        {"long target", "GET /" + long_text + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 URI Too Long\r\n"},
        {"many fields", "GET / HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"one long field", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + long_text + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = connect();
        const auto got = send_until_closed(s, c.request);
        EXPECT_TRUE(closed(got.how)) << got.how.message();
        EXPECT_TRUE(got.received.starts_with(c.status_line)) << got.received;
        EXPECT_NE(got.received.find("\r\nConnection: close\r\n"), std::string::npos) << got.received;
    }
    EXPECT_EQ(service->handled.load(), 0);
}

// A body whose framing the server does not take (a last coding other than
// chunked, a coding beside a length, any coding in HTTP/1.0, which has none)
// is refused with one 400 and the connection closed: its bytes are never
// read as a request of their own.
TEST_P(HttpServerTest, TransferCodingsThatDoNotFrameTheBodyAre400WithConnectionClose) {
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string version;
        std::string framing;
    } cases[] = {
        {"1.1", "Transfer-Encoding: gzip\r\n"},
        {"1.1", "Transfer-Encoding: chunked, gzip\r\n"},
        // A coding the server does not undo, before chunked, in one field or two.
        {"1.1", "Transfer-Encoding: gzip, chunked\r\n"},
        {"1.1", "Transfer-Encoding: foo , Chunked\r\n"},
        {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
        {"1.1", "Transfer-Encoding: identity\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n"},
        {"1.0", "Transfer-Encoding: chunked\r\n"},
        {"1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n"},
        {"1.0", "Connection: keep-alive\r\nTransfer-Encoding: gzip, chunked\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " " + c.framing);
        auto s = connect();
        const auto got = send_until_closed(
            s, "POST /echo HTTP/" + c.version + "\r\nHost: x\r\n" + c.framing + "\r\n0\r\n\r\n" + smuggled);
        EXPECT_TRUE(closed(got.how)) << got.how.message();
        EXPECT_TRUE(got.received.starts_with("HTTP/" + c.version + " 400 Bad Request\r\n")) << got.received;
        if (c.version == "1.1") EXPECT_NE(got.received.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_EQ(got.received.find("HTTP/", 1), std::string::npos) << "more than one answer: " << got.received;
    }
    EXPECT_EQ(service->handled.load(), 0);
}

// An HTTP/1.0 client is not sent an interim 100 it may not know: the first
// answer it gets is the final one.
TEST_P(HttpServerTest, AnHttp10ExpectationOfContinueIsIgnored) {
    auto s = connect();
    const auto got = send_until_closed(
        s, "POST /echo HTTP/1.0\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_TRUE(closed(got.how)) << got.how.message();
    EXPECT_TRUE(got.received.starts_with("HTTP/1.0 200 OK\r\n")) << got.received;
}

TEST_P(HttpServerTest, RefusalOnTheHeaderNeverReadsTheBodyAndClosesTheConnection) {
    auto s = connect();
    // A large body is announced but never sent: the reply must come anyway.
    std::string head =
        "POST /secret HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\nContent-Type: application/json\r\n\r\n";
    asio::write(s, asio::buffer(head));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buffer, res);
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), R"({"error":"unauthorized"})");
    EXPECT_FALSE(res.keep_alive());
    EXPECT_EQ(service->handled.load(), 0);
}

TEST_P(HttpServerTest, BodyOverTheRouteLimitIs413WithConnectionClose) {
    struct Case {
        const char* name;
        bool chunked;
    };
    for (const Case& c : {Case{"announced length", false}, Case{"chunked body", true}}) {
        SCOPED_TRACE(c.name);
        auto s = connect();
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/small", 11};
        req.set(bhttp::field::host, "x");
        req.body() = std::string(100, 'a');
        if (c.chunked) {
            req.chunked(true);
        } else {
            req.prepare_payload();
        }
        bhttp::write(s, req);
        bhttp::response<bhttp::string_body> res;
        beast::flat_buffer b;
        bhttp::read(s, b, res);
        EXPECT_EQ(res.result_int(), 413);
        EXPECT_FALSE(res.keep_alive());
    }
    EXPECT_EQ(service->handled.load(), 0);
    // Within the limit the same route is served.
    auto s = connect();
    bhttp::request<bhttp::string_body> ok{bhttp::verb::post, "/small", 11};
    ok.body() = std::string(16, 'a');
    EXPECT_EQ(roundtrip(s, ok).result_int(), 200);
}

TEST_P(HttpServerTest, ABodyPastTheRoutesDeadlineIsAnswered408AndNeverHandled) {
    auto s = connect();
    asio::write(s, asio::buffer(std::string("POST /prompt HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buffer, res);
    EXPECT_EQ(res.result_int(), 408);
    EXPECT_EQ(res.body(), "request body not received in time");
    EXPECT_FALSE(res.keep_alive());
    EXPECT_EQ(service->handled.load(), 0);
    // In time, the same route is served.
    auto again = connect();
    bhttp::request<bhttp::string_body> ok{bhttp::verb::post, "/prompt", 11};
    ok.body() = "abcdefghij";
    EXPECT_EQ(roundtrip(again, ok).result_int(), 200);
}

// Chunks already buffered are parsed without a read on the socket, so the
// deadline finds nothing there to cancel; it still ends the body, and the
// client that then stops sending gets its 408 rather than holding the
// connection for good.
TEST_P(HttpServerTest, TheDeadlineEndsABodyWhoseChunksAreStillBuffered) {
    std::string chunks;
    for (int i = 0; i < 2000; ++i) chunks += "1\r\na\r\n";
    auto s = connect();
    const auto got =
        send_until_closed(s, "POST /expired HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
    EXPECT_TRUE(closed(got.how)) << got.how.message();
    EXPECT_EQ(got.received.rfind("HTTP/1.1 408 ", 0), 0u) << got.received;
    EXPECT_EQ(service->handled.load(), 0);
}

TEST_P(HttpServerTest, DefaultLimitAllowsMoreThanBeastsOwnDefaultWhenTheRouteSaysSo) {
    // The default decision allows 1 MiB; a body of exactly that passes.
    auto s = connect();
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/echo", 11};
    req.body() = std::string(1024 * 1024, 'z');
    auto res = roundtrip(s, req);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "POST /echo body=1048576 peer=127.0.0.1");
}

// A chunk-size line, chunk extension or trailer that never ends closes the
// connection unhandled once it outgrows what a header may take, instead of
// growing the server's memory for as long as a body may take; a body of
// the route's whole limit in one chunk is still read.
TEST_P(HttpServerTest, ChunkLinesThatNeverEndCloseTheConnectionUnhandled) {
    const std::string mib(1024 * 1024, 'a');
    struct Case {
        const char* name;
        std::string body;
        bool served;
    };
    const Case cases[] = {
        {"chunk size", std::string(1024 * 1024, '1'), false},
        {"chunk extension", "1;" + mib, false},
        {"trailer", "0\r\n" + mib, false},
        {"whole chunk", "100000\r\n" + mib + "\r\n0\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int handled_before = service->handled.load();
        auto s = connect();
        const auto got = send_until_closed(
            s, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + c.body);
        EXPECT_TRUE(closed(got.how)) << got.how.message();
        EXPECT_EQ(service->handled.load() - handled_before, c.served ? 1 : 0);
        if (c.served) {
            EXPECT_NE(got.received.find("POST /echo body=1048576 "), std::string::npos) << got.received;
        } else {
            EXPECT_EQ(got.received, "");
        }
    }
}

TEST_P(HttpServerTest, StreamingReplyIsChunked) {
    auto s = connect();
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/stream", 11};
    auto res = roundtrip(s, req);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.chunked());
    EXPECT_EQ(res.body(), "part0part1part2");
    // The connection stays usable afterwards.
    bhttp::request<bhttp::string_body> again{bhttp::verb::get, "/again", 11};
    EXPECT_EQ(roundtrip(s, again).result_int(), 200);
}

TEST_P(HttpServerTest, WebSocketEchoWithPingPongAndOversizedMessage) {
    websocket::stream<tcp::socket> ws(connect());
    websocket::response_type handshake;
    ws.handshake(handshake, "localhost", "/ws");
    EXPECT_EQ(handshake["x-test"], "yes");
    ws.write(asio::buffer(std::string("hello")));
    beast::flat_buffer b;
    ws.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), "echo:5");

    // The client pings; the session sees it and Beast answers with a pong.
    ws.ping("cli");
    // The session pings; the client answers and the session sees the pong.
    ws.write(asio::buffer(std::string("ping me")));
    // A 4 MiB message is within the limit.
    ws.write(asio::buffer(std::string(4 * 1024 * 1024, 'x')));
    b.clear();
    ws.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), "echo:4194304");
    // One more round trip: the pong has reached the server by then.
    ws.write(asio::buffer(std::string("again")));
    b.clear();
    ws.read(b);
    EXPECT_EQ(service->echo->pings, std::vector<std::string>{"cli"});
    EXPECT_EQ(service->echo->pongs, std::vector<std::string>{"srv"});

    // One byte more closes with 1009.
    boost::system::error_code ec;
    ws.write(asio::buffer(std::string(4 * 1024 * 1024 + 1, 'x')), ec);
    b.clear();
    ws.read(b, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, 1009);
    auto closed = service->echo->closed.get_future();
    ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(closed.get(), 1009);
}

TEST_P(HttpServerTest, GracefulStopDropsIdleAnswersInFlightAndClosesWebSockets) {
    auto idle = connect();
    {
        bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/first", 11};
        ASSERT_EQ(roundtrip(idle, req).result_int(), 200);
    }
    auto busy = connect();
    bhttp::request<bhttp::string_body> slow{bhttp::verb::get, "/slow", 11};
    slow.set(bhttp::field::host, "x");
    bhttp::write(busy, slow);
    service->in_flight.get_future().wait();

    websocket::stream<tcp::socket> ws(connect());
    ws.handshake("localhost", "/ws");

    server->shutdown();

    // The idle keep-alive connection is closed at once.
    char byte;
    boost::system::error_code ec;
    idle.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);

    // The WebSocket gets 1001.
    beast::flat_buffer wb;
    ws.read(wb, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, 1001);

    // New connections are not served.
    tcp::socket late(client_io);
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()), ec);
    if (!ec) {
        late.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec);
    }

    // The request in flight is still answered, with Connection: close.
    service->release.set_value();
    bhttp::response<bhttp::string_body> res;
    beast::flat_buffer rb;
    bhttp::read(busy, rb, res);
    EXPECT_EQ(res.body(), "slow done");
    EXPECT_FALSE(res.keep_alive());

    EXPECT_TRUE(server->wait(2s));
    EXPECT_EQ(server->open_connections(), 0u);
}

TEST_P(HttpServerTest, APendingRequestIsCancelledWhenItsPeerClosesAndPipelinedBytesAreKept) {
    // A second request sent while the first is handled is answered after it.
    auto live = connect();
    const std::string two =
        "GET /held HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
    asio::write(live, asio::buffer(two));
    service->held_in_flight.get_future().wait();
    service->release_held.set_value();
    bhttp::response<bhttp::string_body> first, second;
    bhttp::read(live, buffer, first);
    bhttp::read(live, buffer, second);
    EXPECT_EQ(first.body(), "held done");
    EXPECT_EQ(second.body(), "POST /echo body=3 peer=127.0.0.1");
    EXPECT_FALSE(service->held_was_cancelled.load());

    // A client that goes away cancels the request it waits for.
    auto gone = connect();
    asio::write(gone, asio::buffer(std::string("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")));
    service->wait_in_flight.get_future().wait();
    gone.close();
    service->wait_cancelled.get_future().wait();

    // The live connection still serves.
    bhttp::request<bhttp::string_body> again{bhttp::verb::get, "/again", 11};
    EXPECT_EQ(roundtrip(live, again).body(), "GET /again body=0 peer=127.0.0.1");
}

TEST_P(HttpServerTest, PipelinedRequestsAnsweredAtOnceComeBackInOrder) {
    // Replies that come at once are written without watching the peer; the
    // requests behind them wait in the buffer and the socket.
    auto s = connect();
    const std::string three =
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
        "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(s, asio::buffer(three));
    const char* expected[] = {"GET /a body=0 peer=127.0.0.1", "POST /echo body=3 peer=127.0.0.1",
                              "GET /b body=0 peer=127.0.0.1"};
    for (const char* body : expected) {
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buffer, res);
        EXPECT_EQ(res.body(), body);
    }
    EXPECT_EQ(service->handled.load(), 3);
}

TEST_P(HttpServerTest, AnIdleConnectionClosesItsLimitAfterItsLastRequestEvenWithAHeaderHalfSent) {
    ServerLimits limits;
    // A third of the limit between the requests leaves two seconds for a
    // loaded machine to send the second before the first's deadline.
    limits.idle_keep_alive = 3s;
    auto idle_server = start_server(limits);
    ASSERT_TRUE(idle_server);
    tcp::socket s(client_io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), idle_server->port()));
    // Fails the test rather than hanging it when the server never closes.
    const timeval give_up{30, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &give_up, sizeof give_up);

    bhttp::request<bhttp::string_body> first{bhttp::verb::get, "/first", 11};
    ASSERT_EQ(roundtrip(s, first).result_int(), 200);
    // A second later a second request moves the deadline past the one the
    // first request set.
    std::this_thread::sleep_for(1s);
    bhttp::request<bhttp::string_body> second{bhttp::verb::get, "/second", 11};
    // The server's limit counts from its answer, which comes after this and
    // before the client reads it: taken after the read, the time would
    // start late by the answer's way back.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(roundtrip(s, second).result_int(), 200);
    // A header that never ends does not hold the connection open.
    asio::write(s, asio::buffer(std::string("GET /third HTTP/1.1\r\nHost: x\r\n")));

    char byte;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, limits.idle_keep_alive);
    EXPECT_EQ(service->handled.load(), 2);
    idle_server->shutdown();
    EXPECT_TRUE(idle_server->wait(2s));
}

TEST_P(HttpServerTest, AReplyTheClientStopsReadingEndsItsConnectionOneReadSlowlyDoesNot) {
    ServerLimits limits;
    limits.reply_stall = 1s;
    auto stall_server = start_server(limits);
    ASSERT_TRUE(stall_server);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), stall_server->port());

    // Plain and chunked replies alike: the client asks and never reads.
    for (const char* target : {"/big", "/big-stream"}) {
        SCOPED_TRACE(target);
        const int handled_before = service->handled.load();
        tcp::socket s(client_io);
        s.open(tcp::v4());
        const int small = 4096;
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        s.connect(at);
        asio::write(s, asio::buffer(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target)));
        ASSERT_TRUE(wait_until([&] { return service->handled.load() > handled_before; }, 30s));
        EXPECT_TRUE(wait_until([&] { return stall_server->open_connections() == 0; }, 30s));
        // What reached the client stops short of the reply.
        std::string got;
        std::array<char, 65536> chunk{};
        boost::system::error_code ec;
        while (!ec) got.append(chunk.data(), s.read_some(asio::buffer(chunk), ec));
        EXPECT_LT(got.size(), kBigReply);
    }

    // Pauses shorter than the limit, over a reply that takes longer than it.
    tcp::socket s(client_io);
    s.connect(at);
    asio::write(s, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
    const auto started = std::chrono::steady_clock::now();
    std::size_t got = 0;
    std::vector<char> chunk(1u << 20);
    boost::system::error_code ec;
    while (!ec && got < kBigReply) {
        got += asio::read(s, asio::buffer(chunk), asio::transfer_at_least(chunk.size()), ec);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(got, kBigReply) << ec.message();
    EXPECT_GT(std::chrono::steady_clock::now() - started, limits.reply_stall);
    stall_server->shutdown();
    EXPECT_TRUE(stall_server->wait(2s));
}

// Clients that hold connections without finishing a request cannot take
// every descriptor: past the limit a new connection is closed at once, and
// one that ends makes room again.
TEST_P(HttpServerTest, ConnectionsPastTheLimitAreClosedAndAFreedPlaceIsServed) {
    ServerLimits limits;
    limits.max_connections = 3;
    auto capped = start_server(limits);
    ASSERT_TRUE(capped);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), capped->port());
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<tcp::socket>(client_io));
        held.back()->connect(at);
        asio::write(*held.back(), asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: x\r\n")));
    }
    ASSERT_TRUE(wait_until([&] { return capped->open_connections() == 3; }, 30s));

    expect_closed_at_once(at);

    held.front()->close();
    ASSERT_TRUE(wait_until([&] { return capped->open_connections() == 2; }, 30s));
    tcp::socket served(client_io);
    served.connect(at);
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/after", 11};
    EXPECT_EQ(roundtrip(served, req).result_int(), 200);
    held.clear();
    capped->shutdown();
    EXPECT_TRUE(capped->wait(2s));
}

// A client that frees one of its places and fills the server again, over
// and over, ends a stretch of refusals and begins the next at will: the log
// still gets one line, not one per round.
TEST_P(HttpServerTest, RefusalsPastTheLimitAreLoggedOnceHoweverOftenAPlaceFrees) {
    core::test_support::LogCapture log("kelm_loom::http");
    ServerLimits limits;
    limits.max_connections = 2;
    auto capped = start_server(limits);
    ASSERT_TRUE(capped);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), capped->port());
    auto hold = [&] {
        auto socket = std::make_unique<tcp::socket>(client_io);
        socket->connect(at);
        asio::write(*socket, asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: x\r\n")));
        return socket;
    };
    std::vector<std::unique_ptr<tcp::socket>> held;
    held.push_back(hold());
    held.push_back(hold());
    ASSERT_TRUE(wait_until([&] { return capped->open_connections() == 2; }, 30s));
    for (int round = 0; round < 5; ++round) {
        expect_closed_at_once(at);
        held.front()->close();
        held.erase(held.begin());
        ASSERT_TRUE(wait_until([&] { return capped->open_connections() == 1; }, 30s));
        held.push_back(hold());
        ASSERT_TRUE(wait_until([&] { return capped->open_connections() == 2; }, 30s));
    }
    std::size_t lines = 0;
    for (const auto& line : log.lines()) lines += line.find("its limit") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1U);
    held.clear();
    capped->shutdown();
    EXPECT_TRUE(capped->wait(2s));
}

// The body limit is a stall limit: a body that keeps coming is read however
// long it takes, one whose client stops sending is given up on.
TEST_P(HttpServerTest, ABodyThatKeepsComingIsReadOneThatStallsIsNot) {
    ServerLimits limits;
    limits.body_read = 1s;
    auto body_server = start_server(limits);
    ASSERT_TRUE(body_server);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), body_server->port());
    constexpr std::size_t kBody = 8 * 1024;
    const std::string head = fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kBody);

    // 1 KiB every 300 ms: 2.4 s in all, more than twice the limit.
    tcp::socket slow(client_io);
    slow.connect(at);
    asio::write(slow, asio::buffer(head));
    for (std::size_t sent = 0; sent < kBody; sent += 1024) {
        std::this_thread::sleep_for(300ms);
        asio::write(slow, asio::buffer(std::string(1024, 'a')));
    }
    bhttp::response<bhttp::string_body> res;
    bhttp::read(slow, buffer, res);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), fmt::format("POST /echo body={} peer=127.0.0.1", kBody));

    // Half the body, then nothing: the connection ends and nothing is handled.
    const int handled_before = service->handled.load();
    tcp::socket stalled(client_io);
    stalled.connect(at);
    const timeval give_up{30, 0};
    ::setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &give_up, sizeof give_up);
    asio::write(stalled, asio::buffer(head + std::string(kBody / 2, 'a')));
    char byte;
    boost::system::error_code ec;
    stalled.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(service->handled.load(), handled_before);
    body_server->shutdown();
    EXPECT_TRUE(body_server->wait(2s));
}

TEST_P(HttpServerTest, ConnectionsAreHandedToTheThreadsInTurn) {
    if (!GetParam()) GTEST_SKIP() << "one shared context";
    // Two threads, four connections: each thread gets two of them.
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < 4; ++i) {
        sockets.push_back(connect());
        bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/who", 11};
        ASSERT_EQ(roundtrip(sockets.back(), req).result_int(), 200);
    }
    std::lock_guard lock(service->threads_mu);
    EXPECT_EQ(service->threads.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Contexts, HttpServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ThreadPerContext" : "SharedContext";
                         });

// A server told to fill a connection thread first: the first connections
// share one thread, the next one goes on to another.
// A server whose listener runs on a thread of its own and whose connections
// run on `threads` connection threads; stopped in that order at the end.
class ThreadedServer {
public:
    ThreadedServer(std::shared_ptr<Service> service, ServerLimits limits, std::size_t threads)
        : connection_threads_(threads) {
        auto bound = HttpServer::bind(io_, "127.0.0.1:0", std::move(service), limits, &connection_threads_);
        EXPECT_TRUE(bound.has_value()) << bound.error().message;
        if (!bound) return;
        server_ = std::move(*bound);
        server_->start();
        loop_ = std::thread([this] { io_.run(); });
    }
    ~ThreadedServer() {
        if (server_) {
            server_->shutdown();
            EXPECT_TRUE(server_->wait(5s));
        }
        connection_threads_.stop();
        work_.reset();
        io_.stop();
        if (loop_.joinable()) loop_.join();
    }
    HttpServer* operator->() const { return server_.get(); }
    explicit operator bool() const { return server_ != nullptr; }
    tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), server_->port()}; }

private:
    IoThreads connection_threads_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
    std::unique_ptr<HttpServer> server_;
    std::thread loop_;
};

TEST(HttpServerThreads, ConnectionsFillAThreadBeforeTheNextGetsOne) {
    auto service = std::make_shared<TestService>();
    ServerLimits limits;
    limits.connections_per_thread = 3;
    ThreadedServer server(service, limits, 2);
    ASSERT_TRUE(server);

    asio::io_context client_io;
    beast::flat_buffer buffer;
    std::vector<tcp::socket> sockets;
    std::vector<std::size_t> threads_seen;
    for (int i = 0; i < 4; ++i) {
        auto& s = sockets.emplace_back(client_io);
        s.connect(server.endpoint());
        bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/who", 11};
        req.set(bhttp::field::host, "localhost");
        bhttp::write(s, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buffer, res);
        EXPECT_EQ(res.result_int(), 200);
        std::lock_guard lock(service->threads_mu);
        threads_seen.push_back(service->threads.size());
    }
    EXPECT_EQ(threads_seen, (std::vector<std::size_t>{1, 1, 1, 2}));
}

// Holds the connection thread in its handler until released.
class BlockingService : public Service {
public:
    void on_head(Request&, std::function<void(HeadDecision)> done) override { done({}); }
    void handle(Request&, std::function<void(Reply)> done) override {
        entered.set_value();
        released_.wait();
        done(Response::text(200, "done"));
    }
    void release() {
        if (!released_flag_.exchange(true)) release_.set_value();
    }
    std::promise<void> entered;

private:
    std::promise<void> release_;
    std::shared_future<void> released_{release_.get_future().share()};
    std::atomic<bool> released_flag_{false};
};

// The accept loop runs apart from the connection threads: a connection
// counts from its accept, not from when its busy thread first runs it, so a
// burst of connects while that thread works stops at the cap.
TEST(HttpServerThreads, TheCapCountsConnectionsTheirThreadHasNotRunYet) {
    auto service = std::make_shared<BlockingService>();
    ServerLimits limits;
    limits.max_connections = 16;
    limits.connections_per_thread = 64;
    ThreadedServer server(service, limits, 1);
    ASSERT_TRUE(server);
    // Before the server stops, even when a check below gives up early.
    const std::unique_ptr<BlockingService, void (*)(BlockingService*)> let_go(service.get(),
                                                                              [](BlockingService* s) { s->release(); });
    const tcp::endpoint at = server.endpoint();

    asio::io_context client_io;
    tcp::socket busy(client_io);
    busy.connect(at);
    asio::write(busy, asio::buffer(std::string("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n")));
    service->entered.get_future().wait();
    std::vector<tcp::socket> burst;
    for (int i = 0; i < 40; ++i) burst.emplace_back(client_io).connect(at);
    // Past the cap the server closes a connection at once: its client reads
    // the end while the others stay open.
    const std::size_t refused_wanted = burst.size() - (limits.max_connections - 1);
    std::size_t refused = 0;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (refused < refused_wanted && std::chrono::steady_clock::now() < give_up) {
        std::vector<pollfd> fds;
        for (auto& s : burst) fds.push_back(pollfd{s.native_handle(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 100);
        refused = std::ranges::count_if(fds, [](const pollfd& p) { return (p.revents & (POLLIN | POLLHUP)) != 0; });
    }
    EXPECT_EQ(refused, refused_wanted);
    EXPECT_LE(server->open_connections(), limits.max_connections);

    burst.clear();
}

// Keeps every reply callback it is handed and answers none.
class KeepingService : public Service {
public:
    void on_head(Request&, std::function<void(HeadDecision)> done) override { done({}); }
    void handle(Request&, std::function<void(Reply)> done) override {
        std::lock_guard lock(mu);
        kept.push_back(std::move(done));
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::function<void(Reply)>> kept;
};

// A service may hold a reply past the server and the loops it ran on: using
// it then, or letting it go, touches nothing of theirs.
TEST(HttpServerTeardown, AReplyKeptPastTheLoopsIsSafeToUseAndDrop) {
    for (const bool own_threads : {false, true}) {
        SCOPED_TRACE(own_threads ? "thread per context" : "shared context");
        auto service = std::make_shared<KeepingService>();
        {
            // In the service's order: the connection threads go first.
            asio::io_context io;
            auto work = asio::make_work_guard(io);
            std::optional<IoThreads> connection_threads;
            if (own_threads) connection_threads.emplace(1);
            auto bound =
                HttpServer::bind(io, "127.0.0.1:0", service, {}, connection_threads ? &*connection_threads : nullptr);
            ASSERT_TRUE(bound.has_value()) << bound.error().message;
            auto& server = *bound;
            server->start();
            std::thread loop([&] { io.run(); });

            asio::io_context client_io;
            std::vector<tcp::socket> clients;
            for (int i = 0; i < 2; ++i) {
                auto& s = clients.emplace_back(client_io);
                s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
                asio::write(s, asio::buffer(std::string("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n")));
            }
            {
                std::unique_lock lock(service->mu);
                ASSERT_TRUE(service->cv.wait_for(lock, 30s, [&] { return service->kept.size() == 2; }));
            }
            server->shutdown();
            server->wait(100ms);
            server.reset();
            if (connection_threads) connection_threads->stop();
            work.reset();
            io.stop();
            loop.join();
        }
        // The loops are gone: one reply comes late, the other is dropped.
        service->kept.front()(Response::text(200, "late"));
        service->kept.clear();
    }
}

TEST(ListenAddress, Ipv6HostsAreBracketed) {
    EXPECT_EQ(listen_address("127.0.0.1", 3000), "127.0.0.1:3000");
    EXPECT_EQ(listen_address("::1", 3000), "[::1]:3000");
    EXPECT_EQ(listen_address("[::1]", 3000), "[::1]:3000");
    EXPECT_EQ(listen_address("localhost", 80), "localhost:80");
}

TEST(HttpServerBind, PortInUseAndUnresolvableAddressFail) {
    asio::io_context io;
    auto first = HttpServer::bind(io, "127.0.0.1:0", nullptr);
    ASSERT_TRUE(first.has_value());
    auto second = HttpServer::bind(io, fmt::format("127.0.0.1:{}", (*first)->port()), nullptr);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().message.find("in use"), std::string::npos) << second.error().message;
    EXPECT_FALSE(HttpServer::bind(io, "no-such-host.invalid:80", nullptr).has_value());
}

}  // namespace
}  // namespace kelm::http
