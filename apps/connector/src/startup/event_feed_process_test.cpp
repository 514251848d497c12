// Business events through the running service: a deployed flow whose event
// node feeds the `storage` and `hub` sinks puts each event both into the
// history behind the log route and onto the live feed, masked for the
// socket, and a client's type filter keeps other types off its socket.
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

class EventFeedProcess : public ServiceProcessTest {
protected:
    std::string token() const {
        std::string t = read_file(dir / "data" / "api_token");
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        return t;
    }
    tcp::endpoint endpoint() const {
        return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port));
    }
    // One record into the flow on its own keep-alive connection; the status.
    static unsigned ingest(tcp::socket& s, beast::flat_buffer& buffer, const std::string& token,
                           const std::string& target, const nlohmann::json& body) {
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
        req.set(bhttp::field::host, "localhost");
        req.set(bhttp::field::authorization, "Bearer " + token);
        req.set(bhttp::field::content_type, "application/json");
        req.body() = body.dump();
        req.prepare_payload();
        bhttp::write(s, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buffer, res);
        return res.result_int();
    }
    static nlohmann::json guest(const std::string& id, const std::string& name) {
        return {{"guest", {{"guest_id", id}, {"full_name", name}}}};
    }

    asio::io_context client;
};

TEST_F(EventFeedProcess, AnEventNodeFeedsTheHistoryAndTheLiveFeed) {
    fs::create_directories(dir / "data");
    // Two event nodes behind one source each, both into storage and hub.
    std::ofstream(dir / "data" / "flow.json") << R"({"nodes":[
        {"id":"crm","type":"source","match":"crm:*"},
        {"id":"g","type":"event","event_type":"guest.updated","data_from":"guest"},
        {"id":"erp","type":"source","match":"erp:*"},
        {"id":"i","type":"event","event_type":"item.updated","data_from":"item"},
        {"id":"history","type":"sink","sink":"storage"},
        {"id":"feed","type":"sink","sink":"hub"}],
      "edges":[{"id":"a","from":"crm","to":"g"},{"id":"b","from":"g","to":"history"},{"id":"c","from":"g","to":"feed"},
               {"id":"d","from":"erp","to":"i"},{"id":"e","from":"i","to":"history"},{"id":"f","from":"i","to":"feed"}]})";
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");

    websocket::stream<tcp::socket> viewer(client);
    viewer.next_layer().connect(endpoint());
    viewer.handshake("localhost", "/api/ws/events?type=guest.updated&token=" + token());

    // The feed never replays and the socket subscribes once its upgrade is
    // answered: probes go in until the first reaches the viewer.
    {
        std::atomic<bool> seen{false};
        std::thread prober([&] {
            asio::io_context io;
            tcp::socket s(io);
            s.connect(endpoint());
            beast::flat_buffer buffer;
            while (!seen.load()) {
                EXPECT_EQ(ingest(s, buffer, token(), "/api/ingest/crm/probe", guest("probe", "Probe Person")), 200U);
                std::this_thread::sleep_for(20ms);
            }
        });
        beast::flat_buffer b;
        viewer.read(b);
        seen.store(true);
        prober.join();
        ASSERT_NE(beast::buffers_to_string(b.data()).find("\"probe\""), std::string::npos);
    }

    tcp::socket feeder(client);
    feeder.connect(endpoint());
    beast::flat_buffer feed_buffer;
    // Another type first: the filter keeps it off this socket, so the next
    // message after the probes is the named guest.
    ASSERT_EQ(ingest(feeder, feed_buffer, token(), "/api/ingest/erp/item",
                     {{"item", {{"item_code", "I-7"}, {"description", "bolt"}, {"uom", "pc"}, {"status", "active"}}}}),
              200U);
    ASSERT_EQ(ingest(feeder, feed_buffer, token(), "/api/ingest/crm/g1", guest("G-1", "Ayu Lestari")), 200U);

    nlohmann::json live;
    do {
        beast::flat_buffer b;
        viewer.read(b);
        live = nlohmann::json::parse(beast::buffers_to_string(b.data()));
    } while (live["data"]["guest_id"] == "probe");
    EXPECT_EQ(live["type"], "guest.updated") << live.dump();
    EXPECT_EQ(live["data"]["guest_id"], "G-1") << live.dump();
    // Personal data leaves the service masked.
    EXPECT_EQ(live.dump().find("Ayu Lestari"), std::string::npos) << live.dump();

    // Both events are in the history the log route reads, masked there too.
    const std::string guests = get("/api/events/log?type=guest.updated&limit=500", bearer());
    ASSERT_TRUE(guests.starts_with("HTTP/1.1 200")) << guests;
    EXPECT_NE(guests.find("\"G-1\""), std::string::npos) << guests;
    EXPECT_EQ(guests.find("Ayu Lestari"), std::string::npos) << guests;
    const std::string items = get("/api/events/log?type=item.updated", bearer());
    EXPECT_NE(items.find("\"I-7\""), std::string::npos) << items;

    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
    // And in events.db itself, which outlives the process.
    EXPECT_GT(fs::file_size(dir / "data" / "events.db"), 0U);
}

}  // namespace
}  // namespace kelm::startup
