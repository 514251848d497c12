// The collaboration socket's session against a socket whose sends complete
// when the test says: frames and a close that arrive while the session waits
// for a send are still answered once the send is done. The session runs on
// an io_context the test polls, so every ordering is exact.
#include <deque>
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

namespace kelm::api::routes {
namespace {

using nlohmann::json;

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
    boost::asio::io_context context;
    std::shared_ptr<collab::CollabRoom> room =
        collab::DraftStore::load(std::nullopt, collab::test_support::doc_of(collab::test_support::kLiveFlow), 7);
    std::shared_ptr<HeldSocket> socket = std::make_shared<HeldSocket>();
    std::shared_ptr<http::WebSocketSession> session =
        CollabApi::session(context.get_executor(), room, CollabPeerParams{"ada", std::nullopt, iam::Role::Editor, {}});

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

}  // namespace
}  // namespace kelm::api::routes
