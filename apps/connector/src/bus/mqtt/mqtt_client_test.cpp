// The client's link against a scripted broker on a loopback port: what
// happens to publishes the broker took but never confirmed when the link
// drops, a moment no real broker can be made to hit on cue.
#include "bus/mqtt/mqtt_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ack.hpp"
#include "core/peer_script_test_support.hpp"
#include "test_support/loopback_socket.hpp"

namespace kelm::bus {
namespace {

using namespace std::chrono_literals;

bool read_exactly(int fd, unsigned char* into, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
        const auto r = ::read(fd, into + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// One MQTT packet: its first byte, or -1 when the link ended; `body` gets
// the rest.
int read_packet(int fd, std::vector<unsigned char>& body) {
    unsigned char first = 0;
    if (!read_exactly(fd, &first, 1)) return -1;
    std::size_t length = 0;
    std::size_t scale = 1;
    unsigned char digit = 0;
    do {
        if (!read_exactly(fd, &digit, 1)) return -1;
        length += (digit & 127u) * scale;
        scale *= 128;
    } while ((digit & 128u) != 0);
    body.resize(length);
    if (length > 0 && !read_exactly(fd, body.data(), length)) return -1;
    return first;
}

void write_all(int fd, std::initializer_list<unsigned char> bytes) {
    const std::vector<unsigned char> out(bytes);
    [[maybe_unused]] const auto n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

// Takes the first connection's first `unconfirmed` publishes without a
// PUBACK and then drops that connection; confirms everything on the next.
class DroppingBroker {
public:
    explicit DroppingBroker(std::size_t unconfirmed)
        : thread_([this, unconfirmed] {
              for (int connection = 0; connection < 2; ++connection) {
                  const int fd = listener_.accept_within(10s);
                  if (fd < 0) return;
                  serve(fd, connection == 0 ? unconfirmed : 0);
                  ::close(fd);
              }
          }) {}
    ~DroppingBroker() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    DroppingBroker(const DroppingBroker&) = delete;
    DroppingBroker& operator=(const DroppingBroker&) = delete;

    std::string host() const { return "127.0.0.1"; }
    int port() const { return listener_.port(); }
    // The payloads the second connection carried (and the broker confirmed).
    std::vector<std::string> confirmed() {
        std::lock_guard lock(mu_);
        return confirmed_;
    }

private:
    void serve(int fd, std::size_t drop_after) {
        std::vector<unsigned char> body;
        if (read_packet(fd, body) != 0x10) return;  // CONNECT
        write_all(fd, {0x20, 2, 0, 0});             // CONNACK, accepted
        std::size_t taken = 0;
        for (;;) {
            const int type = read_packet(fd, body);
            if (type < 0 || (type & 0xF0) == 0xE0) return;  // gone, or DISCONNECT
            if ((type & 0xF0) == 0xC0) write_all(fd, {0xD0, 0});
            if ((type & 0xF0) != 0x30 || body.size() < 4) continue;
            const std::size_t topic_len = (std::size_t{body[0]} << 8) | body[1];
            const std::size_t id_at = 2 + topic_len;
            if (drop_after > 0) {
                if (++taken == drop_after) {
                    ::shutdown(fd, SHUT_RDWR);
                    return;
                }
                continue;
            }
            {
                std::lock_guard lock(mu_);
                confirmed_.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(id_at + 2), body.end());
            }
            write_all(fd, {0x40, 2, body[id_at], body[id_at + 1]});  // PUBACK
        }
    }

    test_support::LoopbackSocket listener_;
    std::mutex mu_;
    std::vector<std::string> confirmed_;
    std::thread thread_;
};

// Publishes the broker took and never confirmed when the link dropped: a
// record with an acknowledgement hears Retry (its source sends it again); one
// without has nobody to send it again and goes out on the next connection,
// in its order.
TEST(MqttClientLink, PublishesUnconfirmedAtALinkDropAreSentAgainOrRetried) {
    const struct {
        const char* name;
        std::vector<bool> acked;  // per record, in order
        std::vector<std::string> resent;
    } cases[] = {
        {"without acknowledgements", {false, false, false, false}, {"r0", "r1", "r2", "r3"}},
        {"with acknowledgements", {true, true, true, true}, {}},
        {"mixed", {true, false, true, false}, {"r1", "r3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DroppingBroker broker(c.acked.size());
        MqttClientSetup setup;
        setup.options.host = broker.host();
        setup.options.port = static_cast<std::uint16_t>(broker.port());
        setup.options.client_id = "drop-test";
        setup.label = "'drop'";
        setup.backoff_first = 20ms;
        setup.backoff_cap = 50ms;
        auto client = MqttClient::start(std::move(setup));
        ASSERT_TRUE(core::test_support::wait_until([&] { return client->status()->connected.load(); }, 10s));
        std::vector<core::AckReceiver> verdicts;
        for (std::size_t i = 0; i < c.acked.size(); ++i) {
            const std::string payload = "r" + std::to_string(i);
            if (c.acked[i]) {
                auto [ack, receiver] = core::Ack::create();
                ASSERT_TRUE(client->try_publish("plant/out", payload, &ack));
                ack.settle(core::AckOutcome::Done);
                verdicts.push_back(std::move(receiver));
            } else {
                ASSERT_TRUE(client->try_publish("plant/out", payload));
            }
        }
        ASSERT_TRUE(core::test_support::wait_until(
            [&] { return client->pending() == 0 && broker.confirmed().size() >= c.resent.size(); }, 10s))
            << client->pending() << " pending";
        EXPECT_EQ(broker.confirmed(), c.resent);
        for (auto& verdict : verdicts) {
            const auto got = verdict.try_get();
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->outcome, core::AckOutcome::Retry);
        }
        client->stop(2s);
    }
}

// Answers a SUBSCRIBE with the codes `granted` gives, one per filter it
// lists, keeps the filters it saw, and holds the link.
class SubscribeBroker {
public:
    explicit SubscribeBroker(std::vector<unsigned char> granted)
        : thread_([this, granted = std::move(granted)] {
              const int fd = listener_.accept_within(10s);
              if (fd < 0) return;
              serve(fd, granted);
              ::close(fd);
          }) {}
    ~SubscribeBroker() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    SubscribeBroker(const SubscribeBroker&) = delete;
    SubscribeBroker& operator=(const SubscribeBroker&) = delete;

    int port() const { return listener_.port(); }
    std::vector<std::string> filters() {
        std::lock_guard lock(mu_);
        return filters_;
    }

private:
    void serve(int fd, const std::vector<unsigned char>& granted) {
        std::vector<unsigned char> body;
        if (read_packet(fd, body) != 0x10) return;  // CONNECT
        write_all(fd, {0x20, 2, 0, 0});             // CONNACK, accepted
        for (;;) {
            const int type = read_packet(fd, body);
            if (type < 0 || (type & 0xF0) == 0xE0) return;
            if ((type & 0xF0) == 0xC0) write_all(fd, {0xD0, 0});
            if ((type & 0xF0) != 0x80 || body.size() < 2) continue;
            // Packet id, then each filter as a length and its bytes and a QoS byte.
            std::vector<unsigned char> suback{0x90, 0, body[0], body[1]};
            std::size_t at = 2;
            std::size_t n = 0;
            while (at + 2 <= body.size()) {
                const std::size_t len = (std::size_t{body[at]} << 8) | body[at + 1];
                {
                    std::lock_guard lock(mu_);
                    filters_.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                          body.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
                }
                at += 3 + len;
                suback.push_back(n < granted.size() ? granted[n] : 1);
                ++n;
            }
            suback[1] = static_cast<unsigned char>(suback.size() - 2);
            [[maybe_unused]] const auto sent = ::send(fd, suback.data(), suback.size(), MSG_NOSIGNAL);
        }
    }

    test_support::LoopbackSocket listener_;
    std::mutex mu_;
    std::vector<std::string> filters_;
    std::thread thread_;
};

// A filter the broker cannot take is left out of the SUBSCRIBE (which it
// would refuse whole) and one the broker refuses in its SUBACK is named:
// either way the status says which, and the others are subscribed.
TEST(MqttClientLink, FiltersThatCannotBeSubscribedAreNamedAndTheOthersTaken) {
    const struct {
        const char* name;
        std::vector<std::string> filters;
        std::vector<unsigned char> granted;
        std::vector<std::string> subscribed;
        std::string error;
    } cases[] = {
        {"not a valid filter",
         {"plant/a", "plant/#/x"},
         {1},
         {"plant/a"},
         "subscribe to 'plant/#/x' refused: not a valid topic filter"},
        {"a control character",
         {"plant/a", "plant/\x01x"},
         {1},
         {"plant/a"},
         "subscribe to 'plant/\x01x' refused: not a valid topic filter"},
        {"not UTF-8",
         {"plant/a", "plant/\xc3"},
         {1},
         {"plant/a"},
         "subscribe to 'plant/\xc3' refused: not a valid topic filter"},
        {"refused by the broker",
         {"plant/a", "secret/b"},
         {1, 0x80},
         {"plant/a", "secret/b"},
         "subscribe to 'secret/b' refused by the broker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SubscribeBroker broker(c.granted);
        MqttClientSetup setup;
        setup.options.host = "127.0.0.1";
        setup.options.port = static_cast<std::uint16_t>(broker.port());
        setup.options.client_id = "subscribe-test";
        setup.label = "'subs'";
        setup.filters = c.filters;
        auto status = setup.status;
        auto client = MqttClient::start(std::move(setup));
        ASSERT_TRUE(core::test_support::wait_until([&] { return status->last_error() == c.error; }, 10s))
            << status->last_error().value_or("(none)");
        // A filter left out is named before the SUBSCRIBE reaches the broker.
        EXPECT_TRUE(core::test_support::wait_until([&] { return broker.filters() == c.subscribed; }, 10s));
        EXPECT_EQ(broker.filters(), c.subscribed);
        client->stop(2s);
    }
}

}  // namespace
}  // namespace kelm::bus
