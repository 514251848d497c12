// The bounded send path of the server's WebSockets against a real client
// that stops reading: the queue keeps within its bound, dropping the oldest
// messages or ending the connection as the route asked, an awaited send
// resumes only once the message is written, and a close it never takes ends
// the connection all the same.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/http_server.hpp"
#include "http/ws_send.hpp"

namespace kelm::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Keeps the connection for the test and counts how its sends ended.
class HeldSession : public WebSocketSession {
public:
    void on_open(std::shared_ptr<WebSocketConnection> c) override {
        std::lock_guard lock(mu);
        conn = std::move(c);
        cv.notify_all();
    }
    void on_text(std::string) override {}
    void on_close(std::uint16_t code) override {
        std::lock_guard lock(mu);
        closed = code;
        cv.notify_all();
    }

    std::shared_ptr<WebSocketConnection> wait_open() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return conn != nullptr; });
        return conn;
    }
    SendDone counted() {
        return [this](bool sent) {
            std::lock_guard lock(mu);
            ++(sent ? written : failed);
            cv.notify_all();
        };
    }
    // Waits until at least `n` sends have ended either way.
    void wait_settled(std::size_t n) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return written + failed >= n; });
    }
    void wait_closed() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed.has_value(); });
    }
    // For a close that might never come: fails rather than hangs.
    bool closed_within(std::chrono::seconds limit) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return closed.has_value(); });
    }

    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<WebSocketConnection> conn;
    std::size_t written = 0, failed = 0;
    std::optional<std::uint16_t> closed;
};

class UpgradeService : public Service {
public:
    explicit UpgradeService(WsSendLimits limits) : limits_(limits) {}
    void on_head(Request&, std::function<void(HeadDecision)> done) override { done(HeadDecision{}); }
    void handle(Request&, std::function<void(Reply)> done) override {
        done(WebSocketUpgrade{{}, session, limits_});
    }
    std::shared_ptr<HeldSession> session = std::make_shared<HeldSession>();

private:
    WsSendLimits limits_;
};

class WebSocketSend : public ::testing::Test {
protected:
    void serve(WsSendLimits limits) {
        service = std::make_shared<UpgradeService>(limits);
        auto bound = HttpServer::bind(io, "127.0.0.1:0", service);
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
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    // A client with a small receive buffer, so a stalled reader stalls soon.
    std::unique_ptr<websocket::stream<tcp::socket>> open() {
        tcp::socket socket(client_io);
        socket.open(tcp::v4());
        socket.set_option(asio::socket_base::receive_buffer_size(4096));
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
        ws->handshake("localhost", "/ws");
        return ws;
    }
    static std::string numbered(std::size_t n) { return std::to_string(n) + ":" + std::string(16 * 1024, 'x'); }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::io_context client_io;
    std::shared_ptr<UpgradeService> service;
    std::unique_ptr<HttpServer> server;
    std::vector<std::thread> threads;
};

constexpr std::size_t kFlood = 4000;  // 64 MiB: far more than the socket buffers take

TEST_F(WebSocketSend, AStalledReaderKeepsTheNewestWithinTheBoundInOrder) {
    serve({16, 8 * 1024 * 1024, WsOverflow::drop_oldest});
    auto ws = open();
    auto conn = service->session->wait_open();
    for (std::size_t n = 0; n < kFlood; ++n) conn->send_text(numbered(n), service->session->counted());
    // Every send has ended but what the queue holds and the one being written.
    service->session->wait_settled(kFlood - 17);
    std::size_t failed = 0;
    {
        std::lock_guard lock(service->session->mu);
        failed = service->session->failed;
    }
    EXPECT_GT(failed, 0U);
    conn->send_text("end");

    // The reader resumes: what was kept arrives in order, the newest last.
    std::size_t received = 0;
    long last = -1;
    for (;;) {
        beast::flat_buffer buffer;
        ws->read(buffer);
        auto text = beast::buffers_to_string(buffer.data());
        if (text == "end") break;
        const long n = std::stol(text.substr(0, text.find(':')));
        EXPECT_GT(n, last);
        last = n;
        ++received;
    }
    EXPECT_EQ(last, static_cast<long>(kFlood - 1));
    service->session->wait_settled(kFlood);
    std::lock_guard lock(service->session->mu);
    EXPECT_EQ(received, service->session->written);
    EXPECT_EQ(received + service->session->failed, kFlood);
}

TEST_F(WebSocketSend, AStreamThatMayHaveNoGapEndsTheConnectionPastItsBound) {
    serve({4, 8 * 1024 * 1024, WsOverflow::close});
    auto ws = open();
    auto conn = service->session->wait_open();
    for (std::size_t n = 0; n < kFlood; ++n) conn->send_text(numbered(n), service->session->counted());
    service->session->wait_closed();
    service->session->wait_settled(kFlood);
    std::lock_guard lock(service->session->mu);
    EXPECT_GT(service->session->failed, 0U);
    EXPECT_EQ(service->session->closed, 1006);
}

TEST_F(WebSocketSend, ACloseStuckBehindAnUnreadMessageEndsTheConnectionAfterItsGrace) {
    // Room in the queue for the message and the close: nothing but the
    // grace may end this connection.
    WsSendLimits limits{64, 64 * 1024 * 1024, WsOverflow::close};
    limits.close_grace = 100ms;
    serve(limits);
    auto ws = open();
    auto conn = service->session->wait_open();
    // Far more than the socket buffers take: its write never completes.
    conn->send_text(std::string(16 * 1024 * 1024, 'x'));
    conn->close(1009, "inbox full");
    EXPECT_TRUE(service->session->closed_within(30s));
}

TEST_F(WebSocketSend, AnAwaitedSendResumesOnceWrittenAndFailsOnceClosed) {
    serve({});
    auto ws = open();
    auto conn = service->session->wait_open();
    // Each message awaited in turn by a coroutine on the server's context.
    auto send_awaited = [&](std::vector<std::string> texts) {
        std::promise<std::vector<bool>> result;
        auto future = result.get_future();
        asio::co_spawn(
            io,
            [&conn, &result, texts = std::move(texts)]() mutable -> asio::awaitable<void> {
                std::vector<bool> out;
                for (auto& text : texts) {
                    const bool sent = co_await send_text_awaited(conn, std::move(text));
                    out.push_back(sent);
                }
                result.set_value(out);
            },
            asio::detached);
        return future.get();
    };
    EXPECT_EQ(send_awaited({"a", "b"}), (std::vector<bool>{true, true}));
    for (const char* expected : {"a", "b"}) {
        beast::flat_buffer buffer;
        ws->read(buffer);
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), expected);
    }
    ws->next_layer().close();
    service->session->wait_closed();
    EXPECT_EQ(send_awaited({"late"}), (std::vector<bool>{false}));
}

}  // namespace
}  // namespace kelm::http
