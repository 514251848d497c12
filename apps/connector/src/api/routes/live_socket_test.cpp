// The live stream and the run-time sources through the real router, HTTP
// server and connector runtime, with Beast WebSocket and HTTP clients.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "api/routes/routes_test_support.hpp"
#include "sources/runtime/connector.hpp"
#include "core/machine_record.hpp"
#include "core/module_logger.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::api::routes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::parse;
using Socket = testing::websocket::stream<testing::tcp::socket>;
namespace asio = boost::asio;
namespace bhttp = testing::bhttp;

// Runs a full service in the test process. The server's I/O runs on thread_, blocking route work
// on pool_, and the test's own thread plays the clients with synchronous calls. Records are
// published straight into the runtime's hub.
class LiveOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // An assertion that fails in here ends SetUp early, but TearDown still runs, which is why
        // TearDown tests server_ and thread_ before using them.
        runtime_ = testing::idle_connector(dir_.path());
        ASSERT_TRUE(runtime_);
        RouterOptions options = testing::router_options();
        options.state->connector = runtime_;
        // Moves blocking route work off the single I/O thread, which would otherwise stall every
        // connection while a route waits.
        options.blocking = [this](std::function<void()> work) { asio::post(pool_, std::move(work)); };
        router_ = build_router(std::move(options));
        // Port 0 lets the system pick a free port, so parallel test runs do not collide. The real
        // number is read from the server afterwards.
        auto bound = http::HttpServer::bind(io_, "127.0.0.1:0", router_);
        ASSERT_TRUE(bound) << bound.error().message;
        server_ = std::move(*bound);
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
        host_ = "127.0.0.1:" + std::to_string(server_->port());
    }
    // The order matters: the server closes its connections while the I/O thread still runs, then
    // the context is stopped and its thread joined, and last the pool finishes its work. A
    // std::thread still joinable at destruction would end the process.
    void TearDown() override {
        if (server_) {
            server_->shutdown();
            server_->wait(2s);
        }
        io_.stop();
        if (thread_.joinable()) thread_.join();
        pool_.join();
    }

    // Returns once the upgrade has been answered, which can be before the session has subscribed
    // to the hub. Call wait_subscribed before publishing anything a test counts on.
    std::unique_ptr<Socket> open_live() {
        auto ws = std::make_unique<Socket>(client_);
        ws->next_layer().connect(testing::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        ws->handshake(host_, std::string("/api/ws/live?token=") + testing::kToken);
        return ws;
    }
    // Blocks until one whole message has arrived. There is no timeout, so a record that never
    // comes hangs the test instead of failing it.
    static std::string read_text(Socket& ws) {
        testing::beast::flat_buffer buffer;
        ws.read(buffer);
        EXPECT_TRUE(ws.got_text());
        return testing::beast::buffers_to_string(buffer.data());
    }
    // Publishes probes until every socket has received one (the upgrade
    // answers before the stream has subscribed), then a marker, and reads
    // each socket up to the marker.
    void wait_subscribed(std::initializer_list<Socket*> sockets) {
        // Written by the test thread and read by the publisher, hence atomic.
        std::atomic<bool> stop{false};
        std::thread publisher([&] {
            while (!stop.load()) {
                runtime_->hub()->publish(testing::machine_record("probe"));
                std::this_thread::sleep_for(20ms);
            }
        });
        // A first message proves that this socket's stream has subscribed. Probes keep coming
        // until all sockets have one, so a late subscriber still gets its own.
        for (auto* ws : sockets) read_text(*ws);
        stop.store(true);
        // Joined before the marker goes out, so no probe can follow it. Whatever is read after the
        // marker belongs to the test.
        publisher.join();
        runtime_->hub()->publish(testing::machine_record("marker"));
        for (auto* ws : sockets)
            while (parse(read_text(*ws))["machine"]["id"] != "marker") {
            }
    }
    // Sends one request on a new connection and returns the parsed body. It expects status 200
    // each time, so failures of the source routes show in the body's ok field and not in the
    // status.
    json call(bhttp::verb verb, const std::string& target, const std::string& body = "") {
        testing::tcp::socket socket(client_);
        socket.connect(testing::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        bhttp::request<bhttp::string_body> req{verb, target, 11};
        req.set(bhttp::field::host, host_);
        req.set(bhttp::field::authorization, std::string("Bearer ") + testing::kToken);
        if (!body.empty()) {
            req.set(bhttp::field::content_type, "application/json");
            req.body() = body;
            // Sets Content-Length from the body, without which the server could not tell that a
            // body follows.
            req.prepare_payload();
        }
        bhttp::write(socket, req);
        testing::beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(socket, buffer, res);
        EXPECT_EQ(res.result_int(), 200) << target << ": " << res.body();
        return parse(res.body());
    }

    // Members are destroyed in reverse order, so the server and router go before the pool and I/O
    // context they work with.
    secrets::testing::TempDir dir_;
    std::shared_ptr<connector::Connector> runtime_;
    asio::io_context io_;
    // Never run: the clients use only synchronous calls, which need a context to exist but no
    // thread driving it.
    asio::io_context client_;
    asio::thread_pool pool_{2};
    std::shared_ptr<Router> router_;
    std::unique_ptr<http::HttpServer> server_;
    std::thread thread_;
    std::string host_;
};

TEST_F(LiveOverHttp, EveryClientReceivesEachLaterRecordInOrder) {
    auto a = open_live();
    auto b = open_live();
    wait_subscribed({a.get(), b.get()});
    // A client's own messages are ignored.
    a->text(true);
    // If this message disturbed the stream, the reads below would fail or come out of order.
    a->write(asio::buffer(std::string("hello")));
    for (const char* id : {"press-1", "press-2"}) runtime_->hub()->publish(testing::machine_record(id));
    for (auto* ws : {a.get(), b.get()}) {
        // The text is compared byte for byte with the record encoder's output, so the stream may
        // add no wrapper around a record.
        EXPECT_EQ(read_text(*ws), core::encode_record_json(testing::machine_record("press-1")).value());
        EXPECT_EQ(parse(read_text(*ws))["machine"]["id"], "press-2");
    }
    // A close from the client completes the closing exchange.
    boost::system::error_code ec;
    a->close(testing::websocket::close_code::normal, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(a->is_open());
}

// Shows that a stalled client costs it records, not the server unbounded memory, and that the log
// accounts for each record lost.
TEST_F(LiveOverHttp, AClientThatStopsReadingLosesRecordsNotTheServiceMemory) {
    // Every line: the stream may lag more than once while records pour in.
    auto lags = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1 << 16);
    // The logger is shared by the whole process, so the sink is taken off again at the end of the
    // test.
    core::module_logger("kelm_loom::api::data")->sinks().push_back(lags);
    // A small receive buffer, so the stalled reader stalls the server soon.
    testing::tcp::socket socket(client_);
    socket.open(testing::tcp::v4());
    // Set between open and connect, because TCP settles its window scaling during the connection
    // handshake.
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect(testing::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    auto slow = std::make_unique<Socket>(std::move(socket));
    slow->handshake(host_, std::string("/api/ws/live?token=") + testing::kToken);
    wait_subscribed({slow.get()});

    // The client reads nothing while far more passes than the hub keeps
    // (256) and the sockets' buffers take.
    constexpr int kRecords = 4000;
    for (int n = 0; n < kRecords; ++n) {
        auto record = testing::machine_record("press-" + std::to_string(n));
        // Pads each record to over 16 KiB, so 4000 of them come to more than 62 MiB, far beyond
        // what the socket buffers hold.
        record.metadata["pad"] = std::string(16 * 1024, 'x');
        runtime_->hub()->publish(std::move(record));
    }
    // Published last, so it is among the newest records the hub keeps and reaches the client
    // however much was skipped before it.
    runtime_->hub()->publish(testing::machine_record("marker"));

    // It reads again: the records that follow its gap, in order, up to the
    // last one published.
    int received = 0;
    // Starts below 0 so that press-0 passes the strict comparison, which also rules out repeats.
    int last = -1;
    for (;;) {
        const auto id = parse(read_text(*slow))["machine"]["id"].get<std::string>();
        if (id == "marker") break;
        const int n = std::stoi(id.substr(std::string("press-").size()));
        EXPECT_GT(n, last);
        last = n;
        ++received;
    }
    // The newest records survive a lag and the oldest are dropped, so the last one published must
    // arrive.
    EXPECT_EQ(last, kRecords - 1);
    EXPECT_LT(received, kRecords);
    // The service said how many it skipped for this client.
    const auto logged = lags->last_formatted();
    ASSERT_FALSE(logged.empty());
    std::uint64_t skipped = 0;
    for (const auto& line : logged) {
        const auto at = line.find("WebSocket client lagged, skipped ");
        if (at == std::string::npos) continue;
        skipped += std::stoull(line.substr(at + std::string("WebSocket client lagged, skipped ").size()));
    }
    // Every record is either received or counted as skipped, summed over all the warnings. If 300
    // arrive, the skipped counts must add up to 3700. Probes cannot spoil the sum, as
    // wait_subscribed has read them all.
    EXPECT_EQ(skipped + static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(kRecords));
    auto& sinks = core::module_logger("kelm_loom::api::data")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), lags), sinks.end());
}

// The request has a valid token but no upgrade headers. Any 4xx passes, as the exact status is not
// fixed here.
TEST_F(LiveOverHttp, APlainGetIsRefusedByTheUpgradeReader) {
    testing::tcp::socket socket(client_);
    socket.connect(testing::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/api/ws/live", 11};
    req.set(bhttp::field::host, host_);
    req.set(bhttp::field::authorization, std::string("Bearer ") + testing::kToken);
    bhttp::write(socket, req);
    testing::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    EXPECT_GE(res.result_int(), 400);
    EXPECT_LT(res.result_int(), 500);
}

// Takes one source through its whole life over HTTP. The steps depend on each other: the
// duplicate, the listing and the inject all need the source added first.
TEST_F(LiveOverHttp, RunTimeSourceAddedListedFiredAndRemoved) {
    // Encoding a real record gives a payload in the shape the service itself writes.
    const json payload = parse(core::encode_record_json(testing::machine_record("btn")).value());
    const json added =
        call(bhttp::verb::post, "/api/sources", json{{"kind", "inject"}, {"id", "btn"}, {"payload", payload}}.dump());
    EXPECT_EQ(added, json::parse(R"({"ok":true,"key":"inject:btn","source":"inject","id":"btn","connected":true})"))
        << added;
    // A taken key is refused with ok false, and the listing below still shows a single source.
    const json again = call(bhttp::verb::post, "/api/sources", R"({"kind":"inject","id":"btn","payload":{}})");
    EXPECT_EQ(again, json::parse(R"({"ok":false,"key":"inject:btn","error":"source 'inject:btn' already exists"})"));
    const json listed = call(bhttp::verb::get, "/api/sources");
    ASSERT_EQ(listed["sources"].size(), 1U);
    EXPECT_EQ(listed["sources"][0]["key"], "inject:btn");
    EXPECT_EQ(listed["sources"][0]["data_points"], 0);
    EXPECT_EQ(listed["sources"][0]["last_error"], nullptr);
    // Without a running flow engine the inject fails and says why.
    EXPECT_EQ(call(bhttp::verb::post, "/api/sources/inject:btn/inject"),
              json::parse(R"({"ok":false,"key":"inject:btn","error":"pipeline executor not installed"})"));
    EXPECT_EQ(call(bhttp::verb::delete_, "/api/sources/inject:btn"), json::parse(R"({"ok":true,"key":"inject:btn"})"));
    // Removing it a second time is no HTTP error: ok is false because nothing was there to remove.
    EXPECT_EQ(call(bhttp::verb::delete_, "/api/sources/inject:btn"), json::parse(R"({"ok":false,"key":"inject:btn"})"));
    EXPECT_EQ(call(bhttp::verb::get, "/api/sources"), json::parse(R"({"sources":[]})"));
}

}  // namespace
}  // namespace kelm::api::routes
