// The live stream through the running service: a dashboard client that stops
// reading while records pass ingest -> hub holds up only its own stream; it
// loses records, the service logs how many, and it reads on after the gap.
#include <atomic>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include "startup/startup_test_support.hpp"

namespace kelm::startup {
namespace {

using namespace test_support;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class LiveStreamProcess : public ServiceProcessTest {
protected:
    std::string token() const {
        std::string t = read_file(dir / "data" / "api_token");
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        return t;
    }
    tcp::endpoint endpoint() const {
        return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port));
    }
    static std::string record_body(const std::string& machine) {
        return nlohmann::json{{"machine", {{"id", machine}}},
                              {"source", "load"},
                              {"status", {{"state", "running"}}},
                              {"timestamp", "2024-01-01T00:00:00Z"},
                              {"metadata", {{"pad", std::string(8 * 1024, 'x')}}}}
            .dump();
    }

    asio::io_context client;
};

TEST_F(LiveStreamProcess, AClientThatStopsReadingLosesRecordsAndIsLoggedAsLagged) {
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "flow.json") << R"({"nodes":[
        {"id":"in","type":"source","match":"load:*"},
        {"id":"out","type":"sink","sink":"hub"}],
      "edges":[{"id":"a","from":"in","to":"out"}]})";
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");

    // The viewer's socket takes little before its reader stalls.
    tcp::socket raw(client);
    raw.open(tcp::v4());
    raw.set_option(asio::socket_base::receive_buffer_size(4096));
    raw.connect(endpoint());
    websocket::stream<tcp::socket> viewer(std::move(raw));
    viewer.read_message_max(1024 * 1024);
    viewer.handshake("localhost", "/api/ws/live?token=" + token());

    // One keep-alive connection pushes the records, each answered once the
    // flow has delivered it to the hub.
    tcp::socket feeder(client);
    feeder.connect(endpoint());
    beast::flat_buffer feed_buffer;
    auto ingest = [&](const std::string& machine) {
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/ingest/load/line", 11};
        req.set(bhttp::field::host, "localhost");
        req.set(bhttp::field::authorization, "Bearer " + token());
        req.set(bhttp::field::content_type, "application/json");
        req.body() = record_body(machine);
        req.prepare_payload();
        bhttp::write(feeder, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(feeder, feed_buffer, res);
        ASSERT_EQ(res.result_int(), 200) << res.body();
    };
    // The stream subscribes once the upgrade is answered: probes go in on
    // a connection of their own until the first reaches the viewer.
    {
        std::atomic<bool> seen{false};
        std::thread prober([&] {
            asio::io_context io;
            tcp::socket s(io);
            s.connect(endpoint());
            beast::flat_buffer buffer;
            while (!seen.load()) {
                bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/ingest/load/line", 11};
                req.set(bhttp::field::host, "localhost");
                req.set(bhttp::field::authorization, "Bearer " + token());
                req.set(bhttp::field::content_type, "application/json");
                req.body() = record_body("probe");
                req.prepare_payload();
                bhttp::write(s, req);
                bhttp::response<bhttp::string_body> res;
                bhttp::read(s, buffer, res);
                std::this_thread::sleep_for(20ms);
            }
        });
        beast::flat_buffer b;
        viewer.read(b);
        seen.store(true);
        prober.join();
        ASSERT_NE(beast::buffers_to_string(b.data()).find("probe"), std::string::npos);
    }

    // Far more than the hub keeps (256) and the sockets' buffers hold: about
    // 600 reach the viewer here, no more than 800 at the kernel's default
    // limit of 4 MiB a socket.
    constexpr int kRecords = 1500;
    for (int n = 0; n < kRecords; ++n) ingest("m-" + std::to_string(n));
    ingest("marker");

    int received = 0;
    int last = -1;
    for (;;) {
        beast::flat_buffer b;
        viewer.read(b);
        const auto id = nlohmann::json::parse(beast::buffers_to_string(b.data()))["machine"]["id"].get<std::string>();
        if (id == "marker") break;
        if (id == "probe") continue;
        const int n = std::stoi(id.substr(2));
        EXPECT_GT(n, last);
        last = n;
        ++received;
    }
    EXPECT_EQ(last, kRecords - 1);
    EXPECT_LT(received, kRecords);
    EXPECT_TRUE(wait_for_output("WebSocket client lagged, skipped ", 10s)) << read_file(dir / "stdout");

    // The service goes on serving and stops in order.
    EXPECT_NE(get("/api/health").find("200"), std::string::npos);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
}

}  // namespace
}  // namespace kelm::startup
