// Every socket route through the real router, HTTP server and identity
// store, with Beast clients on loopback: a socket opened with a named token
// streams while the token lasts, goes on when some other credential ends,
// and once its own token is revoked or past its expiry closes with
// "signed out" instead of sending the next message.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/routes/event_catalogue_test_support.hpp"
#include "api/routes/events.hpp"
#include "api/routes/routes_test_support.hpp"
#include "api/routes/socket_caller.hpp"
#include "core/machine_record.hpp"
#include "iam/credential_generation.hpp"
#include "secrets/secrets_test_support.hpp"
#include "sources/runtime/connector.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;
using testing::parse;
using Socket = testing::websocket::stream<testing::tcp::socket>;
namespace asio = boost::asio;
namespace bhttp = testing::bhttp;
namespace websocket = testing::websocket;
using pipeline::deploy::testing::one_route;

// The masking reads the catalogue's personal-data fields, as in the service.
[[maybe_unused]] const bool access_catalogue_installed = (testing::event_catalogue_data_dir(), true);

json probe_envelope(const std::string& id) {
    return json{{"data", {{"n", 1}}},
                {"event_id", id},
                {"occurred_at", "2026-03-02T00:00:00.000Z"},
                {"source", "test"},
                {"type", "ticket.sold"}};
}

void send_frame(Socket& ws, const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
}

// Publishes probes until the socket has received one: the upgrade answers
// before the route's session has subscribed.
void wait_subscribed(Socket& ws, const std::function<void()>& publish_probe) {
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        while (!stop.load()) {
            publish_probe();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    testing::beast::flat_buffer buffer;
    ws.read(buffer);
    stop.store(true);
    publisher.join();
}

// What the socket sends until `wanted` holds for a message or it closes.
struct HeardOrClosed {
    bool found = false;
    std::optional<websocket::close_reason> closed;
};
HeardOrClosed heard_until(Socket& ws, const std::function<bool(const json&)>& wanted) {
    while (true) {
        testing::beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws.read(buffer, ec);
        if (ec == websocket::error::closed) return {false, ws.reason()};
        if (ec) {
            ADD_FAILURE() << ec.message();
            return {};
        }
        if (wanted(parse(testing::beast::buffers_to_string(buffer.data())))) return {true, std::nullopt};
    }
}

// A credential that ends between the access check and the socket's handler
// is still seen: the socket starts from the count read before the check,
// not from one that already holds the ending.
TEST(SocketCaller, ACredentialEndedAfterTheCheckIsAskedAbout) {
    http::Request request;
    iam::Identity identity;
    identity.kind = iam::Identity::Kind::Token;
    identity.credential_generation = iam::credential_generation();
    request.extensions.insert(identity);
    request.extensions.insert(ApiSecurityRef(std::make_shared<ApiSecurity>()));
    RouteCall call{request, route_table().front(), {}, {}, nullptr};
    const auto fresh = SocketCaller::of(call);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->known_now(), std::optional<bool>(true));
    iam::credential_ended();
    const auto late = SocketCaller::of(call);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->known_now(), std::nullopt) << "the ending before the handler went unseen";
}

class SocketAccessOverHttp : public testing::EngineOverHttp {
protected:
    void SetUp() override {
        EngineOverHttp::SetUp();
        runtime_ = testing::idle_connector(dir_.path());
        ASSERT_TRUE(runtime_);
        clock_ = [now = now_] { return now->load(); };
        start();
        ASSERT_TRUE(bench_->deploy(one_route("press", "f1"), std::nullopt, pipeline::deploy::VersionKind::promotion)
                        .has_value());
        std::unique_lock lock(state_->lock);
        // As in the service: sockets read the identity store on the pool.
        state_->blocking = pool_.get_executor();
        state_->connector = runtime_;
        state_->events = feed_;
    }

    void revoke(const std::string& id) {
        EXPECT_EQ(call(bhttp::verb::delete_, "/api/auth/tokens/" + id).result_int(), 200);
    }

    secrets::testing::TempDir dir_;
    std::shared_ptr<connector::Connector> runtime_;
    std::shared_ptr<EventFeed> feed_ = pipeline::nodes::sink::make_event_feed();
    // The router's clock of token expiry.
    const std::int64_t started_ = core::Instant::now().unix_millis();
    std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(started_);
};

TEST_F(SocketAccessOverHttp, AStreamEndsWhenItsCallersTokenEndsNotWhenAnothersDoes) {
    // How each route is opened and made to send one message the test knows.
    struct Route {
        const char* path;
        std::function<void(Socket&)> opened;  // once the stream is flowing
        std::function<void(int round)> send_one;
        std::function<bool(const json&, int round)> is_it;
    };
    const std::string editor_token = token_for("editor", iam::Role::Editor);
    asio::io_context editor_client;
    std::unique_ptr<Socket> editor;
    const Route routes[] = {
        {"/api/ws/live",
         [&](Socket& ws) {
             wait_subscribed(ws, [&] { runtime_->hub()->publish(testing::machine_record("probe")); });
         },
         [&](int round) { runtime_->hub()->publish(testing::machine_record("m" + std::to_string(round))); },
         [](const json& m, int round) { return m.at("machine").at("id") == "m" + std::to_string(round); }},
        {"/api/ws/events",
         [&](Socket& ws) { wait_subscribed(ws, [&] { feed_->publish(probe_envelope("probe")); }); },
         [&](int round) { feed_->publish(probe_envelope("ev" + std::to_string(round))); },
         [](const json& m, int round) { return m.at("event_id") == "ev" + std::to_string(round); }},
        {"/api/ws/flow", [](Socket& ws) { heard_until(ws, [](const json& m) { return m.at("type") == "stats"; }); },
         [&](int) {
             EXPECT_EQ(call(bhttp::verb::put, "/api/flow", put_body(one_route("press", "f1"), std::nullopt))
                           .result_int(),
                       200);
         },
         [](const json& m, int) { return m.at("type") == "deployed"; }},
        {"/api/ws/collab",
         [&](Socket& ws) {
             send_frame(ws, R"({"type":"hello"})");
             heard_until(ws, [](const json& m) { return m.at("type") == "welcome"; });
             if (!editor) {
                 editor = open_socket(editor_client, "/api/ws/collab", editor_token);
                 send_frame(*editor, R"({"type":"hello"})");
                 heard_until(*editor, [](const json& m) { return m.at("type") == "welcome"; });
             }
         },
         [&](int round) {
             const json op{{"t", "node_set"}, {"id", "f1"}, {"set", {{"when", "r" + std::to_string(round)}}}};
             send_frame(*editor, json{{"type", "ops"}, {"ops", {{{"op", op}}}}}.dump());
         },
         [](const json& m, int round) {
             return m.at("type") == "ops" && m.at("ops").at(0).at("op").at("set").at("when") ==
                                                 "r" + std::to_string(round);
         }},
    };
    const std::int64_t expires = started_ + 3'600'000;
    const struct {
        const char* what;
        std::optional<std::int64_t> expiry;
        std::function<void(const std::string& id)> end;
    } endings[] = {
        {"its token revoked", std::nullopt, [&](const std::string& id) { revoke(id); }},
        {"its token past its expiry", expires, [&](const std::string&) { now_->store(expires); }},
    };
    for (const auto& ending : endings) {
        for (const auto& route : routes) {
            SCOPED_TRACE(std::string(ending.what) + " " + route.path);
            now_->store(started_);
            const std::string name = std::string(ending.what) + route.path;
            auto own = store().create_token("own " + name, iam::Role::Viewer, "test", ending.expiry);
            auto other = store().create_token("other " + name, iam::Role::Viewer, "test", std::nullopt);
            ASSERT_TRUE(own && other);
            asio::io_context client;
            auto ws = open_socket(client, route.path, own->plain);
            route.opened(*ws);
            int round = 0;
            const auto next_heard = [&] {
                route.send_one(++round);
                return heard_until(*ws, [&](const json& m) { return route.is_it(m, round); });
            };
            EXPECT_TRUE(next_heard().found) << "streams while the token lasts";

            revoke(other->info.id);
            EXPECT_TRUE(next_heard().found) << "goes on when another token ends";

            ending.end(own->info.id);
            const HeardOrClosed after = next_heard();
            EXPECT_FALSE(after.found) << "nothing more is sent";
            ASSERT_TRUE(after.closed);
            EXPECT_EQ(after.closed->code, 1008);
            EXPECT_EQ(std::string_view(after.closed->reason.data(), after.closed->reason.size()), "signed out");
        }
    }
    if (editor) editor->close(websocket::close_code::normal);
}

}  // namespace
}  // namespace kelm::api::routes
