// The collaboration socket's session against a socket whose sends complete
// when the test says: frames and a close that arrive while the session waits
// for a send are still answered once the send is done. The session runs on
// an io_context the test polls, so every ordering is exact.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/routes/collab.hpp"
#include "collab/collab_test_support.hpp"
#include "collab/draft_store.hpp"
#include "collab/room.hpp"
#include "http/http_message.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each send waits until `complete` settles it.
class HeldSocket : public http::WebSocketConnection {
public:
    using WebSocketConnection::send_text;
    void send_text(std::string message, http::SendDone done) override {
        std::lock_guard lock(mu);
        in_flight.push_back({std::move(message), std::move(done)});
    }
    void send_binary(std::string) override {}
    void send_ping(std::string) override {}
    void close(std::uint16_t code, std::string) override {
        std::lock_guard lock(mu);
        closed_with.push_back(code);
    }
    void post(std::function<void()> work) override { work(); }

    // The peer takes the oldest message in flight; its type.
    std::string complete(bool sent = true) {
        std::pair<std::string, http::SendDone> next;
        {
            std::lock_guard lock(mu);
            if (in_flight.empty()) return "";
            next = std::move(in_flight.front());
            in_flight.pop_front();
        }
        next.second(sent);
        return json::parse(next.first).at("type").get<std::string>();
    }
    std::vector<std::string> held_types() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& [text, done] : in_flight) out.push_back(json::parse(text).at("type").get<std::string>());
        return out;
    }

    std::mutex mu;
    std::deque<std::pair<std::string, http::SendDone>> in_flight;
    std::vector<std::uint16_t> closed_with;
};

struct Editor {
    explicit Editor(CollabTimeouts timeouts = {})
        : session(CollabApi::session(context.get_executor(), room,
                                     CollabPeerParams{"ada", std::nullopt, iam::Role::Editor, {}}, timeouts)) {}

    boost::asio::io_context context;
    std::shared_ptr<collab::CollabRoom> room =
        collab::DraftStore::load(std::nullopt, collab::test_support::doc_of(collab::test_support::kLiveFlow), 7);
    std::shared_ptr<HeldSocket> socket = std::make_shared<HeldSocket>();
    std::shared_ptr<http::WebSocketSession> session;

    // As the server ends a connection: what is in flight fails, then the
    // session hears of the close and leaves.
    ~Editor() {
        while (!socket->held_types().empty()) socket->complete(false);
        session->on_close(1001);
        settle();
    }

    // Runs what is ready; the session's silence timer is never due here.
    void settle() {
        context.restart();
        context.poll();
    }
    // Runs what comes due, timers included, until `done` holds or `limit`
    // has passed; whether it holds.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        context.restart();
        while (!done() && context.run_one_until(end) > 0) {
        }
        return done();
    }
    std::size_t peers() { return room->state_summary().at("peers").size(); }
};

TEST(CollabSocketSession, WhatArrivesWhileASendIsUnderwayIsHandledOnceItIsDone) {
    enum class Arrives { before_the_send_completes, after_it_completes_before_the_session_resumes };
    for (const auto when :
         {Arrives::before_the_send_completes, Arrives::after_it_completes_before_the_session_resumes}) {
        SCOPED_TRACE(static_cast<int>(when));
        Editor editor;
        editor.session->on_open(editor.socket);
        editor.session->on_text(R"({"type":"hello"})");
        editor.settle();
        ASSERT_EQ(editor.socket->held_types(), std::vector<std::string>{"welcome"});

        if (when == Arrives::before_the_send_completes) {
            editor.session->on_text(R"({"type":"ping"})");
            editor.settle();
            EXPECT_EQ(editor.socket->complete(), "welcome");
        } else {
            EXPECT_EQ(editor.socket->complete(), "welcome");
            editor.session->on_text(R"({"type":"ping"})");
        }
        editor.settle();
        EXPECT_EQ(editor.socket->held_types(), std::vector<std::string>{"pong"});
        EXPECT_EQ(editor.peers(), 1u);
    }
}

TEST(CollabSocketSession, TheWelcomeMayTakeLongerThanTheHelloWait) {
    constexpr auto hello = 50ms;
    Editor editor(CollabTimeouts{.hello = hello, .idle = 60s});
    editor.session->on_open(editor.socket);
    editor.session->on_text(R"({"type":"hello"})");
    editor.settle();
    ASSERT_EQ(editor.socket->held_types(), std::vector<std::string>{"welcome"});

    // The client is still taking the welcome well past the hello wait.
    EXPECT_FALSE(editor.run_until([&] { return editor.peers() == 0; }, 6 * hello));
    EXPECT_EQ(editor.socket->complete(), "welcome");
    editor.settle();
    EXPECT_EQ(editor.peers(), 1u);
    EXPECT_TRUE(editor.socket->closed_with.empty());
}

TEST(CollabSocketSession, AClosedSocketEndsTheSessionEvenWhenItClosedDuringASend) {
    for (const bool during_the_send : {true, false}) {
        SCOPED_TRACE(during_the_send);
        Editor editor;
        editor.session->on_open(editor.socket);
        editor.session->on_text(R"({"type":"hello"})");
        editor.settle();
        ASSERT_EQ(editor.peers(), 1u);
        if (during_the_send) {
            // The send completed, the close came, and only then the session ran.
            EXPECT_EQ(editor.socket->complete(), "welcome");
        } else {
            EXPECT_EQ(editor.socket->complete(), "welcome");
            editor.settle();
        }
        editor.session->on_close(1000);
        editor.settle();
        EXPECT_EQ(editor.peers(), 0u) << "the closed editor has left the room";
        EXPECT_TRUE(editor.socket->closed_with.empty()) << "no close frame on a closed socket";
    }
}

// A client that does not read cannot make the session hold what it sends
// without end: past the inbox's bound it is closed and leaves the room.
TEST(CollabSocketSession, FramesPastTheInboxWhileASendWaitsCloseTheSession) {
    struct Case {
        const char* what;
        std::size_t frames;
        std::size_t bytes;  // of each text frame; 0: pings
        bool closes;
    };
    using Codes = std::vector<std::uint16_t>;
    const Case cases[] = {
        {"text frames filling the byte bound", 8, http::WsInboxLimits{}.max_bytes / 8, false},
        {"one such frame more", 9, http::WsInboxLimits{}.max_bytes / 8, true},
        {"pings filling the frame bound", http::WsInboxLimits{}.max_messages, 0, false},
        {"one ping more", http::WsInboxLimits{}.max_messages + 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Editor editor;
        editor.session->on_open(editor.socket);
        editor.session->on_text(R"({"type":"hello"})");
        editor.settle();
        ASSERT_EQ(editor.socket->held_types(), std::vector<std::string>{"welcome"});

        for (std::size_t i = 0; i < c.frames; ++i) {
            if (c.bytes == 0) {
                editor.session->on_ping("");
            } else {
                editor.session->on_text(std::string(c.bytes, 'x'));
            }
        }
        editor.settle();
        EXPECT_EQ(editor.socket->closed_with, c.closes ? Codes{1009} : Codes{});
        EXPECT_EQ(editor.peers(), c.closes ? 0u : 1u);
    }
}

TEST(CollabSocketSession, AFrameWaitingBehindASendKeepsTheClientOnlyForTheIdleLimitFromWhenItCame) {
    constexpr auto idle = 500ms;
    Editor editor(CollabTimeouts{.idle = idle});
    editor.session->on_open(editor.socket);
    editor.session->on_text(R"({"type":"hello"})");
    editor.settle();
    ASSERT_EQ(editor.socket->complete(), "welcome");
    editor.settle();
    editor.session->on_text(R"({"type":"ping"})");
    editor.settle();
    ASSERT_EQ(editor.socket->held_types(), std::vector<std::string>{"pong"});
    // Arrives while the pong waits for a client that no longer reads, and
    // is the client's last frame.
    editor.session->on_pong("");
    editor.settle();
    ASSERT_EQ(editor.peers(), 1u);

    EXPECT_TRUE(editor.run_until([&] { return editor.peers() == 0; }, 20 * idle)) << "the silent client is dropped";
    EXPECT_EQ(editor.socket->closed_with, std::vector<std::uint16_t>{1000});
}

}  // namespace
}  // namespace kelm::api::routes
