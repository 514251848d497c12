// The live event feed through the real router and HTTP server with Beast
// WebSocket clients on loopback: the type filter, no replay, masking per
// client, a client that stops reading, and the refusals before an upgrade.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/routes/events.hpp"
#include "api/routes/event_catalogue_test_support.hpp"
#include "api/routes/routes_test_support.hpp"
#include "core/log_capture_test_support.hpp"
#include "events/event_catalogue.hpp"
#include "iam/store/audit_log.hpp"

namespace kelm::api::routes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using testing::parse;

// The masking reads the catalogue's personal-data fields, as in the service.
[[maybe_unused]] const bool feed_catalogue_installed = (testing::event_catalogue_data_dir(), true);

json envelope(std::string type, json data) {
    return json{{"data", std::move(data)},
                {"event_id", "ev"},
                {"occurred_at", "2026-03-02T00:00:00.000Z"},
                {"source", "test"},
                {"type", std::move(type)}};
}

// One client on its own thread. It pings once connected and waits for the
// pong: the server reads client frames only after its feed has subscribed,
// so from then on every published envelope is the client's.
class FeedClient {
public:
    FeedClient(std::uint16_t port, const std::string& host, const std::string& target) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.handshake(host, target);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::pong) return;
            std::lock_guard lock(mu_);
            ++pongs_;
            cv_.notify_all();
        });
        // The ping goes out while a read is pending; both run on the client's thread.
        asio::post(io_, [this] {
            ws_.async_ping({}, [](beast::error_code) {});
            pull();
        });
        thread_ = std::thread([this] { io_.run(); });
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return pongs_ > 0 || closed_; });
    }
    ~FeedClient() {
        asio::post(io_, [this] {
            beast::error_code ec;
            ws_.next_layer().close(ec);
        });
        thread_.join();
    }

    // The next message; empty once the connection has ended.
    std::string next() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !messages_.empty() || closed_; });
        if (messages_.empty()) return {};
        auto m = std::move(messages_.front());
        messages_.pop_front();
        return m;
    }
    void send(std::string text) {
        asio::post(io_, [this, text = std::move(text)]() mutable {
            auto kept = std::make_shared<std::string>(std::move(text));
            ws_.async_write(asio::buffer(*kept), [kept](beast::error_code, std::size_t) {});
        });
    }

private:
    void pull() {
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            std::lock_guard lock(mu_);
            if (ec) {
                closed_ = true;
                cv_.notify_all();
                return;
            }
            messages_.push_back(beast::buffers_to_string(buffer_.data()));
            buffer_.consume(buffer_.size());
            cv_.notify_all();
            asio::post(io_, [this] { pull(); });
        });
    }

    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> messages_;
    int pongs_ = 0;
    bool closed_ = false;
    std::thread thread_;
};

class EventFeedRoutes : public testing::EngineOverHttp {
protected:
    void SetUp() override {
        EngineOverHttp::SetUp();
        start();
        std::unique_lock lock(state_->lock);
        state_->events = feed_;
    }
    std::unique_ptr<FeedClient> connect(const std::string& query) {
        return std::make_unique<FeedClient>(server_->port(), host_,
                                            "/api/ws/events?" + query + (query.empty() ? "" : "&") +
                                                "token=" + std::string(api::testing::kToken));
    }
    std::shared_ptr<EventFeed> feed_ = pipeline::nodes::sink::make_event_feed();
};

TEST_F(EventFeedRoutes, ClientsGetWhatTheirFilterPassesMaskedAndNothingFromBefore) {
    feed_->publish(envelope("payment.confirmed", {{"n", "before"}}));
    auto payments = connect("type=payment.confirmed");
    auto everything = connect("");
    auto silent = connect("type=");
    // Client messages are read and dropped; the feed goes on.
    everything->send("hello");

    feed_->publish(envelope("ticket.sold", {{"n", 1}}));
    feed_->publish(envelope("guest.updated", {{"guest_id", "G-1"}, {"full_name", "Ayu Lestari"}}));
    feed_->publish(envelope("payment.confirmed", {{"n", 3}}));

    EXPECT_EQ(parse(payments->next()), envelope("payment.confirmed", {{"n", 3}}));
    EXPECT_EQ(parse(everything->next()), envelope("ticket.sold", {{"n", 1}}));
    const auto guest = everything->next();
    EXPECT_EQ(guest.find("Ayu"), std::string::npos) << guest;
    EXPECT_EQ(parse(guest).at("data").at("guest_id"), "G-1");
    EXPECT_EQ(parse(everything->next()), envelope("payment.confirmed", {{"n", 3}}));
    // Each envelope is one compact text message with nothing around it.
    feed_->publish(envelope("payment.confirmed", {{"n", 4}}));
    EXPECT_EQ(payments->next(), envelope("payment.confirmed", {{"n", 4}}).dump());
    EXPECT_EQ(everything->next(), envelope("payment.confirmed", {{"n", 4}}).dump());
    // The empty type passes nothing; the channel closing ends every feed.
    feed_->close();
    EXPECT_EQ(silent->next(), "");
    EXPECT_EQ(payments->next(), "");
}

TEST_F(EventFeedRoutes, AClientThatStopsReadingLosesTheOldestWithAWarningPerGap) {
    core::test_support::LogCapture log("kelm_loom::api::events");
    // A blocking client: between its reads it reads nothing at all.
    asio::io_context client;
    websocket::stream<tcp::socket> ws(client);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    ws.handshake(host_, "/api/ws/events?token=" + std::string(api::testing::kToken));
    const auto read_one = [&] {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return parse(beast::buffers_to_string(buffer.data()));
    };
    // Probes until one arrives: then the feed has subscribed.
    std::atomic<bool> subscribed{false};
    std::thread prober([&] {
        while (!subscribed.load()) {
            feed_->publish(envelope("order.shipped", {{"probe", true}}));
            std::this_thread::yield();
        }
    });
    read_one();
    subscribed.store(true);
    prober.join();

    // Large envelopes fill the sockets' buffers soon; the server then waits
    // on its one write in flight while the channel moves on.
    const std::string filler(64 * 1024, 'x');
    constexpr int kPublished = 2000;
    for (int i = 0; i < kPublished; ++i) feed_->publish(envelope("order.shipped", {{"seq", i}, {"pad", filler}}));
    std::vector<int> seen;
    while (seen.empty() || seen.back() != kPublished - 1) {
        const auto data = read_one().at("data");
        if (data.contains("seq")) seen.push_back(data.at("seq").get<int>());
    }
    // In order, with gaps, and the newest 256 all there.
    int gaps = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        ASSERT_LT(seen[i - 1], seen[i]);
        gaps += seen[i] != seen[i - 1] + 1 ? 1 : 0;
    }
    EXPECT_GE(gaps, 1);
    ASSERT_GE(seen.size(), 256U);
    EXPECT_EQ(seen[seen.size() - 256], kPublished - 256);
    // One warning per gap, each naming how many it skipped.
    const auto lines = log.lines();
    EXPECT_GE(lines.size(), static_cast<std::size_t>(gaps));
    for (const auto& line : lines)
        EXPECT_EQ(line.rfind("warning: event WebSocket client lagged, skipped ", 0), 0U) << line;
    beast::error_code ec;
    ws.next_layer().close(ec);
}

TEST_F(EventFeedRoutes, RefusalsComeBeforeAnyUpgrade) {
    struct Case {
        std::string target;
        std::string token;
        int status;
    };
    const Case cases[] = {
        {"/api/ws/events?type=a&type=b", api::testing::kToken, 400},
        {"/api/ws/events?token=not-the-token", "", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        asio::io_context client;
        websocket::stream<tcp::socket> ws(client);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        websocket::response_type res;
        beast::error_code ec;
        const std::string target = c.token.empty() ? c.target : c.target + "&token=" + c.token;
        ws.handshake(res, host_, target, ec);
        EXPECT_TRUE(ec);
        EXPECT_EQ(res.result_int(), c.status) << res.body();
        // A token in the query never shows in the reply.
        EXPECT_EQ(res.body().find("not-the-token"), std::string::npos);
    }
    // Nor in the audit log, which keeps the path without its query.
    auto rows = stores_.audit->query({});
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    for (const auto& row : *rows) EXPECT_EQ(row.dump().find("not-the-token"), std::string::npos) << row.dump();
}

}  // namespace
}  // namespace kelm::api::routes
