// A broadcast streamed to one WebSocket whose reader stops and resumes: the
// stream holds one message while the reader is stalled, the channel reports
// what was lost, and what is kept arrives in order.
#include "http/ws_broadcast_stream.hpp"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::http {
namespace {

// A socket whose peer reads only when the test says so: each send waits
// until `complete` settles it, and posted work runs when the test runs it.
class StalledSocket : public WebSocketConnection {
public:
    using WebSocketConnection::send_text;
    void send_text(std::string message, SendDone done) override {
        std::lock_guard lock(mu);
        in_flight.push_back({std::move(message), std::move(done)});
    }
    void send_binary(std::string) override {}
    void send_ping(std::string) override {}
    void close(std::uint16_t, std::string) override {}
    void post(std::function<void()> work) override {
        std::lock_guard lock(mu);
        posted.push_back(std::move(work));
    }

    // Runs posted work until none is left.
    void run() {
        while (true) {
            std::function<void()> work;
            {
                std::lock_guard lock(mu);
                if (posted.empty()) return;
                work = std::move(posted.front());
                posted.pop_front();
            }
            work();
        }
    }
    std::size_t held() {
        std::lock_guard lock(mu);
        return in_flight.size();
    }
    // The peer reads the oldest message in flight.
    std::string complete(bool sent = true) {
        std::pair<std::string, SendDone> next;
        {
            std::lock_guard lock(mu);
            next = std::move(in_flight.front());
            in_flight.pop_front();
        }
        next.second(sent);
        run();
        return next.first;
    }
    // The peer reads on until nothing is in flight.
    std::vector<std::string> read_all() {
        std::vector<std::string> out;
        run();
        while (held() > 0) out.push_back(complete());
        return out;
    }

    std::mutex mu;
    std::deque<std::pair<std::string, SendDone>> in_flight;
    std::deque<std::function<void()>> posted;
};

struct Fixture {
    explicit Fixture(std::size_t capacity) : channel(capacity) {}

    std::shared_ptr<WsBroadcastStream<int>> start() {
        WsBroadcastStream<int>::Hooks hooks;
        hooks.encode = [](const int& n) -> std::optional<std::string> {
            if (n < 0) return std::nullopt;  // cannot be written: skipped
            return std::to_string(n);
        };
        hooks.lagged = [this](std::uint64_t missed) { lags.push_back(missed); };
        auto stream = WsBroadcastStream<int>::start(socket, channel.subscribe(), std::move(hooks));
        socket->run();
        return stream;
    }
    void publish(int from, int to) {
        for (int n = from; n <= to; ++n) channel.publish(n);
        socket->run();
    }

    core::BroadcastChannel<int> channel;
    std::shared_ptr<StalledSocket> socket = std::make_shared<StalledSocket>();
    std::vector<std::uint64_t> lags;
};

std::vector<std::string> numbers(int from, int to) {
    std::vector<std::string> out;
    for (int n = from; n <= to; ++n) out.push_back(std::to_string(n));
    return out;
}

TEST(WsBroadcastStream, AStalledReaderHoldsOneMessageThenLearnsTheLossAndGoesOnInOrder) {
    Fixture f(8);
    auto stream = f.start();
    f.publish(1, 3);
    // Reading along: every item, one message in flight at a time.
    EXPECT_EQ(f.socket->held(), 1U);
    EXPECT_EQ(f.socket->read_all(), numbers(1, 3));

    // The reader stops, one message in flight, while 10,000 more pass:
    // still one message held.
    f.publish(4, 4);
    f.publish(5, 10'003);
    EXPECT_EQ(f.socket->held(), 1U);
    EXPECT_TRUE(f.lags.empty());

    // It resumes: the message it was stuck on, then, told of the gap, the
    // eight the channel still holds, in order.
    auto got = f.socket->read_all();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "4");
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), numbers(9'996, 10'003));
    EXPECT_EQ(f.lags, (std::vector<std::uint64_t>{10'003 - 4 - 8}));

    // And follows the stream again without another notice.
    f.publish(-1, -1);
    f.publish(10'004, 10'005);
    EXPECT_EQ(f.socket->read_all(), numbers(10'004, 10'005));
    EXPECT_EQ(f.lags.size(), 1U);
    EXPECT_FALSE(stream->ended());
}

TEST(WsBroadcastStream, EndsAndSendsNothingMoreOnce) {
    struct Case {
        const char* name;
        std::function<void(Fixture&, WsBroadcastStream<int>&)> end;
    };
    const std::vector<Case> cases{
        {"the socket closed", [](Fixture&, WsBroadcastStream<int>& s) { s.stop(); }},
        {"a send failed",
         [](Fixture& f, WsBroadcastStream<int>&) {
             f.publish(1, 1);
             f.socket->complete(false);
         }},
        {"the channel closed", [](Fixture& f, WsBroadcastStream<int>&) { f.channel.close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(8);
        auto stream = f.start();
        c.end(f, *stream);
        f.socket->run();
        EXPECT_TRUE(stream->ended());
        f.publish(2, 5);
        EXPECT_EQ(f.socket->held(), 0U);
    }
}

}  // namespace
}  // namespace kelm::http
