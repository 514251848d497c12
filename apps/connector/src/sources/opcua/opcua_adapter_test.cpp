/*
 * Runs the adapter against small servers on loopback sockets and checks its helper functions with
 * plain values. Most adapter tests build a one-node endpoint, pass FakeClock in as the adapter's
 * clock, call poll() and compare the record's error text with the state kept for the endpoint.
 * Fake time moves only when a test changes it, so back-off and intervals can be stepped through
 * without waiting, while connecting still takes real time. Servers and clocks are declared before
 * the adapter that uses them, so they outlive it. Some tests write to the state from endpoints()
 * directly to set up a situation without a server.
 */
#include "sources/opcua/opcua_adapter.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include <opcua/server.hpp>
#include <opcua/status.hpp>

#include "core/log_capture_test_support.hpp"
#include "test_support/loopback_socket.hpp"

namespace kelm::sources::opcua {
namespace {

using namespace std::chrono_literals;

// A server that is down in the way that matters: it takes each connection
// and closes it at once, counting them.
class RefusingServer {
public:
    // The thread starts in the body, not in the initializer list, because accepted_ is declared
    // after thread_ and wouldn't be constructed yet when the thread first used it.
    RefusingServer() {
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(listener_.fd(), nullptr, nullptr);
                // The way out of the loop: accept() fails once the destructor has shut the
                // listener down.
                if (c < 0) return;
                // Counted before the close, so a client that sees its connection end is already in
                // the count.
                ++accepted_;
                ::close(c);
            }
        });
    }
    // The shutdown wakes the blocked accept(); without it the join would wait forever. The join
    // comes before the members are destroyed, so the thread never uses a listener that is gone.
    ~RefusingServer() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(listener_.port()) + "/down"; }
    int accepted() const { return accepted_; }

private:
    kelm::test_support::LoopbackSocket listener_{{.backlog = 8}};
    std::thread thread_;
    std::atomic<int> accepted_{0};
};

// Our own server with one None endpoint whose user name token policy leaves
// the password in clear, and one login.
class ClearTokenServer {
public:
    ClearTokenServer() {
        namespace ua = ::kelm::opcua;
        // The listener already has its port when the body runs, so the URL handed to clients and
        // the one in the server's configuration are the same.
        url_ = "opc.tcp://127.0.0.1:" + std::to_string(listener_.port()) + "/";
        ua::ServerConfig config;
        config.application_name = "TestServer";
        config.application_uri = "urn:test:server";
        config.endpoint_url = url_;
        config.endpoints.push_back(ua::ServerEndpoint{"none", ua::kSecurityPolicyNone, ua::MessageSecurityMode::none,
                                                      ua::kSecurityPolicyNone});
        // The same name and password as the test sends, so a refusal can't be blamed on wrong
        // credentials.
        config.logins.push_back(ua::ServerLogin{"user_op", false, "op", "s3cret"});
        // The address space is left empty: the login is refused before a node would be read.
        server_ = std::make_unique<ua::Server>(std::move(config), std::make_shared<ua::AddressSpace>());
        thread_ = std::thread([this] { (void)server_->run(listener_.fd()); });
    }
    // stop() ends run() on the other thread, and the join waits for that before server_ and
    // listener_, which the thread uses, are destroyed. Destroying a thread that is still joinable
    // would end the program.
    ~ClearTokenServer() {
        server_->stop();
        thread_.join();
    }
    const std::string& url() const { return url_; }

private:
    kelm::test_support::LoopbackSocket listener_{{.backlog = 8}};
    std::string url_;
    std::unique_ptr<::kelm::opcua::Server> server_;
    std::thread thread_;
};

// A valid endpoint with a single node. Interval, time-outs and mode keep their defaults; the tests
// below count on the default interval of 1000 ms.
OpcuaEndpoint endpoint(std::string id, std::string url) {
    OpcuaEndpoint e;
    e.id = std::move(id);
    e.endpoint = std::move(url);
    OpcuaNode n;
    n.node_id = "ns=1;s=Double";
    n.alias = "d";
    e.nodes.push_back(n);
    return e;
}

struct FakeClock {
    // Starts well past the clock's zero point, so the current time never equals a
    // default-constructed SteadyTime.
    SteadyTime now = SteadyTime{} + 1000h;
    // The function reads `now` through `this`, so a change to it takes effect at the adapter's
    // next look. The clock must stay where it is and outlive the adapter.
    OpcuaAdapter::Clock fn() {
        return [this] { return now; };
    }
};

TEST(OpcuaAdapter, ServerDownBacksOffAndGivesOneOfflineRecordPerInterval) {
    RefusingServer server;
    FakeClock clock;
    OpcuaAdapter adapter({endpoint("line-1", server.url())}, clock.fn());
    const SteadyTime t0 = clock.now;
    std::vector<std::int64_t> attempts;  // seconds after t0
    std::size_t records = 0;
    std::string last_text;
    // Polls every half second for 100 s of fake time.
    for (int step = 0; step <= 200; ++step) {
        clock.now = t0 + step * 500ms;
        const auto wall = std::chrono::steady_clock::now();
        auto polled = adapter.poll();
        ASSERT_TRUE(polled.has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - wall, 10s);  // within connect_timeout_ms
        if (!polled->empty()) {
            ++records;
            ASSERT_EQ(polled->size(), 1u);
            EXPECT_EQ((*polled)[0].status.state, core::RunState::offline);
            last_text = (*polled)[0].metadata.at("error").get<std::string>();
        }
        // A pause in real time, which gives the server's thread a chance to run; fake time stands
        // still meanwhile.
        std::this_thread::sleep_for(2ms);
        // The failure count grows with each failed attempt, so a count above the number of entries
        // means that this poll tried to connect. The time is cut to whole seconds: step 6 gives 6
        // * 500 / 1000 = 3.
        if (adapter.endpoints()[0].connect_failures > attempts.size()) attempts.push_back(step * 500 / 1000);
    }
    // One offline record per second (interval_ms 1000), polls in between give nothing.
    EXPECT_EQ(records, 101u);
    // The gaps are the back-off after each failure: 1, 2, 4, 8, 16, 30 and 30 s. The next attempt
    // would fall at 121 s, after the last poll at 100 s. The records follow their own rhythm, from
    // second 0 to 100, which makes 101.
    EXPECT_EQ(attempts, (std::vector<std::int64_t>{0, 1, 3, 7, 15, 31, 61, 91}));
    // Eight attempts and eight connections: an attempt doesn't retry within itself.
    EXPECT_EQ(server.accepted(), 8);
    EXPECT_TRUE(last_text.starts_with("Failed to connect to OPC-UA endpoint line-1: ")) << last_text;
    EXPECT_FALSE(adapter.descriptor().connected);
    EXPECT_EQ(adapter.device_descriptors()[0].last_error, last_text);
}

TEST(OpcuaAdapter, AnUnreachablePortFailsFastWithTheStacksReason) {
    FakeClock clock;
    OpcuaAdapter adapter({endpoint("line-2", "opc.tcp://127.0.0.1:1/none")}, clock.fn());
    auto polled = adapter.poll();
    ASSERT_TRUE(polled.has_value());
    ASSERT_EQ(polled->size(), 1u);
    const auto text = (*polled)[0].metadata.at("error").get<std::string>();
    // Only the start of the text is compared, because the reason after it comes from the system.
    EXPECT_TRUE(text.starts_with("Failed to connect to OPC-UA endpoint line-2: cannot connect to 127.0.0.1:1: "))
        << text;
    // Inside the back-off the previous text is reported without a new attempt.
    clock.now += 1000ms;
    // One second on, a record is due, but the back-off of 1 s after the first failure is over as
    // well. Moving the next attempt 500 ms ahead separates the two: the poll must report without
    // connecting.
    adapter.endpoints()[0].next_connect_attempt = clock.now + 500ms;
    polled = adapter.poll();
    ASSERT_EQ(polled->size(), 1u);
    EXPECT_EQ((*polled)[0].metadata.at("error"), text);
    // Still one failure, so the second record repeated the stored text and no attempt was made.
    EXPECT_EQ(adapter.endpoints()[0].connect_failures, 1u);
}

TEST(OpcuaAdapter, AnEndpointWithAConfigErrorIsOfflineOncePerInterval) {
    FakeClock clock;
    OpcuaEndpoint bad = endpoint("bad", "opc.tcp://127.0.0.1:1/x");
    // An id that can't be parsed makes the endpoint unusable by configuration, so this test needs
    // no server.
    bad.nodes[0].node_id = "nonsense";
    core::test_support::LogCapture log("kelm_loom::adapters::opcua");
    OpcuaAdapter adapter({bad}, clock.fn());
    const std::string text =
        "Invalid OPC-UA config for bad: endpoint 'bad': invalid node_id \"nonsense\" (expected e.g. \"ns=2;s=Name\" "
        "or \"ns=3;i=1001\")";
    for (int i = 0; i < 4; ++i) {
        auto polled = adapter.poll();
        ASSERT_TRUE(polled.has_value());
        // Polls at 0, 0.5, 1.0 and 1.5 s: records at 0 and 1.0 only.
        ASSERT_EQ(polled->size(), i % 2 == 0 ? 1u : 0u) << i;
        if (!polled->empty()) {
            EXPECT_EQ((*polled)[0].metadata.at("error"), text);
        }
        clock.now += 500ms;
    }
    // A config error is found before connecting and doesn't count as a failed connection, so it
    // starts no back-off.
    EXPECT_EQ(adapter.endpoints()[0].connect_failures, 0u);
    // One warning per record, not per poll: four polls gave two records and two lines.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning: OPC-UA endpoint bad read failed: " + text,
                                                     "warning: OPC-UA endpoint bad read failed: " + text}));
}

// An interval of centuries, or "no limit", is held to the clock's range
// rather than wrapped: the endpoint is not due again an hour later.
TEST(OpcuaAdapter, AHugeIntervalDoesNotWrap) {
    // Each value goes wrong in its own way if converted carelessly. As a signed 64-bit number the
    // first is -1 and the second the lowest value there is. The third fits as milliseconds, but is
    // 10^19 ns, more than the roughly 9.2 * 10^18 a 64-bit nanosecond count holds.
    const std::uint64_t huge[] = {UINT64_MAX, std::uint64_t{1} << 63, 10'000'000'000'000};
    for (const std::uint64_t ms : huge) {
        SCOPED_TRACE(ms);
        FakeClock clock;
        // The config error gives an offline record without a connection, and that record is held
        // to the interval like others.
        OpcuaEndpoint bad = endpoint("bad", "opc.tcp://127.0.0.1:1/x");
        bad.nodes[0].node_id = "nonsense";
        bad.interval_ms = ms;
        OpcuaAdapter adapter({bad}, clock.fn());
        EXPECT_EQ(adapter.poll()->size(), 1u);
        // An interval that wrapped to a negative span would be over at once, so an hour is enough
        // to expose it.
        clock.now += 1h;
        EXPECT_TRUE(adapter.poll()->empty());
    }
}

// allow_insecure_credentials is the operator's consent to a password in
// clear: the client sends it and the server judges it (ours takes none in
// clear over an unencrypted channel) instead of the client keeping it back.
TEST(OpcuaAdapter, AllowInsecureCredentialsLetsThePasswordInClearReachTheServer) {
    ClearTokenServer server;
    // The adapter makes its certificate on first use, so it gets a directory of its own instead of
    // the default "pki" in the working directory. The process id keeps parallel runs apart.
    const auto pki = std::filesystem::temp_directory_path() / ("kelm-opcua-adapter-pki-" + std::to_string(::getpid()));
    std::filesystem::remove_all(pki);
    OpcuaEndpoint e = endpoint("clear", server.url());
    e.username = "op";
    e.password = "s3cret";
    e.allow_insecure_credentials = true;
    FakeClock clock;
    OpcuaAdapter adapter({e}, clock.fn(), pki);
    auto polled = adapter.poll();
    // Removed before the assertions, so a failure that ends the test early leaves nothing behind.
    // The adapter isn't polled again after this.
    std::filesystem::remove_all(pki);
    ASSERT_TRUE(polled.has_value());
    ASSERT_EQ(polled->size(), 1u);
    EXPECT_EQ((*polled)[0].metadata.at("error").get<std::string>(),
              "OPC-UA endpoint clear not connected: session event loop ended before connecting "
              "(BadIdentityTokenInvalid)");
}

TEST(OpcuaAdapter, ThrottledOfflineRecordsKeepTheIntervalAndTheText) {
    FakeClock clock;
    OpcuaAdapter adapter({endpoint("e", "opc.tcp://127.0.0.1:1/x")}, clock.fn());
    auto& state = adapter.endpoints()[0];
    EXPECT_TRUE(adapter.throttled_offline_record(state, "first").has_value());
    // 999 ms after the first record is 1 ms short of the interval, so no record comes, yet the new
    // text is kept as the last error. The held-back call doesn't restart the interval: 1 ms later,
    // at exactly 1000 ms, the third call gives its record.
    clock.now += 999ms;
    EXPECT_FALSE(adapter.throttled_offline_record(state, "second").has_value());
    EXPECT_EQ(state.last_error, "second");
    clock.now += 1ms;
    auto record = adapter.throttled_offline_record(state, "third");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->metadata.at("error"), "third");
    EXPECT_EQ(record->source, "opcua");
    EXPECT_EQ(record->machine.id, "e");
}

TEST(OpcuaAdapter, DescriptorsSumEndpointsAndNameTheFirstError) {
    OpcuaEndpoint sub = endpoint("b", "opc.tcp://h:4840");
    sub.mode = OpcuaReadMode::subscribe;
    // The host "h" is never contacted, because the test doesn't poll; the state below is filled in
    // by hand.
    OpcuaAdapter adapter({endpoint("a", "opc.tcp://h:4840"), sub, endpoint("c", "opc.tcp://h:4840")});
    auto& eps = adapter.endpoints();
    eps[0].connected = true;
    eps[0].last_read = "2024-01-01T00:00:01Z";
    eps[0].data_points = 3;
    eps[1].last_error = "1/1 node(s) unreadable for b: x";
    // The endpoint has both a refused subscription and a read error, so its status must join them,
    // with the refusal first.
    eps[1].subscription_state = SubscriptionRefused{
        "subscription refused (CreateSubscription: BadTooManySubscriptions); polling every 1000ms", SteadyTime{}};
    eps[2].last_read = "2024-01-01T00:00:02Z";
    eps[2].data_points = 4;
    const auto d = adapter.descriptor();
    EXPECT_EQ(d.key(), "opcua:opcua-main");
    // One connected endpoint out of three is enough for the adapter to count as connected.
    EXPECT_TRUE(d.connected);
    // The latest read of all endpoints, here from "c", not that of the first endpoint or of the
    // connected one.
    EXPECT_EQ(d.last_read, "2024-01-01T00:00:02Z");
    EXPECT_EQ(d.last_error,
              "subscription refused (CreateSubscription: BadTooManySubscriptions); polling every 1000ms; 1/1 node(s) "
              "unreadable for b: x");
    // 3 from "a", 0 from "b" and 4 from "c".
    EXPECT_EQ(d.data_points, 7u);
    const auto devices = adapter.device_descriptors();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[1].key(), "opcua:b");
    // The adapter's error belongs to "b" alone and must not show up on the device of "a".
    EXPECT_EQ(devices[0].last_error, std::nullopt);
    EXPECT_EQ(devices[2].data_points, 4u);
}

TEST(OpcuaAdapter, SubscriptionCallsEndAsFailuresOrRefusals) {
    namespace ua = ::kelm::opcua;
    using Kind = SubscribeOutcome::Kind;
    // `waited_out` changes the result only for BadTimeout, where it picks "timed out" over
    // "failed". The cases that set it with BadConnectionClosed and BadServiceUnsupported pin that:
    // the first stays a plain failure, the second a refusal. A refusal also leaves out the error's
    // own message.
    struct Case {
        ua::StatusCode status;
        bool waited_out;
        SubscribeOutcome expected;
    };
    const std::vector<Case> cases = {
        {ua::status::BadTimeout, true, {Kind::failure, "CreateSubscription timed out"}},
        {ua::status::BadTimeout,
         false,
         {Kind::failure, "CreateSubscription failed: went wrong (BadTimeout (2148139008))"}},
        {ua::status::BadSessionClosed,
         false,
         {Kind::failure, "CreateSubscription failed: went wrong (BadSessionClosed (2149974016))"}},
        {ua::status::BadSessionIdInvalid,
         false,
         {Kind::failure, "CreateSubscription failed: went wrong (BadSessionIdInvalid (2149908480))"}},
        {ua::status::BadConnectionClosed,
         true,
         {Kind::failure, "CreateSubscription failed: went wrong (BadConnectionClosed (2158886912))"}},
        {ua::status::BadNotConnected,
         false,
         {Kind::failure, "CreateSubscription failed: went wrong (BadNotConnected (2156527616))"}},
        {ua::status::BadTooManySubscriptions, false, {Kind::refusal, "CreateSubscription: BadTooManySubscriptions"}},
        {ua::status::BadServiceUnsupported, true, {Kind::refusal, "CreateSubscription: BadServiceUnsupported"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge_subscribe_call("CreateSubscription", ua::UaError{c.status, "went wrong"}, c.waited_out),
                  c.expected)
            << ua::status_name(c.status);
    }
}

// The server's revised numbers, whatever they are: at least 10 s, and one
// past what the clock holds is a silence that never ends.
TEST(OpcuaAdapter, SubscriptionSilenceIsThreeKeepAlivesAndAtLeastTenSeconds) {
    using std::chrono::nanoseconds;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Traced: 250 ms * 3 * 10 is 7.5 s and is raised to 10 s; 1000 ms * 3 * 10 is 30 s and stands.
    // A negative interval ends at the minimum too. NaN compares false with everything, so it needs
    // care to land on the minimum, while infinity has to reach the maximum.
    const struct {
        double revised_ms;
        std::uint32_t keep_alive;
        nanoseconds silence;
    } cases[] = {
        {250, 10, 10s},
        {1000, 10, 30s},
        // 12 884 901 885 000 ms: more than the span holds.
        {1000, 4294967295, nanoseconds::max()},
        {nan, 10, 10s},
        {inf, 10, nanoseconds::max()},
        {-5, 10, 10s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(subscription_silence(c.revised_ms, c.keep_alive), c.silence) << c.revised_ms << " " << c.keep_alive;
    }
}

TEST(OpcuaAdapter, BackOffDoublesToThirtySeconds) {
    // The index is the number of failures. Zero failures wait as long as one; after that the wait
    // doubles, so five give 16 s, and six would give 32 s but are held to 30 s.
    const std::vector<std::int64_t> expected = {1000, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (std::uint32_t failures = 0; failures < expected.size(); ++failures) {
        EXPECT_EQ(opcua_reconnect_backoff(failures).count(), expected[failures]) << failures;
    }
    // The highest count must still give the cap and not overflow on the way there.
    EXPECT_EQ(opcua_reconnect_backoff(UINT32_MAX).count(), 30000);
}

TEST(OpcuaAdapter, StartAndStopLogTheirLines) {
    core::test_support::LogCapture log("kelm_loom::adapters::opcua");
    OpcuaAdapter adapter({endpoint("a", "opc.tcp://h:4840"), endpoint("b", "opc.tcp://h:4840")});
    ASSERT_TRUE(adapter.start().has_value());
    ASSERT_TRUE(adapter.stop().has_value());
    // The list is compared whole, so order and levels count. No poll ran and no session was
    // opened, yet stop() logs a disconnect line for each endpoint, in configured order.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info: OPC-UA adapter starting with 2 endpoints", "debug: OPC-UA disconnected from a",
                               "debug: OPC-UA disconnected from b", "info: OPC-UA adapter stopped"}));
}

}  // namespace
}  // namespace kelm::sources::opcua
