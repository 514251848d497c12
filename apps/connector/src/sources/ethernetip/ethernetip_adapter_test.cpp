#include "sources/ethernetip/ethernetip_adapter.hpp"
#include "sources/reconnect_backoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log_capture_test_support.hpp"
#include "core/peer_script_test_support.hpp"
#include "sources/ethernetip/cip/cip_test_support.hpp"

namespace kelm::sources::ethernetip {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using cip::Bytes;
using namespace std::chrono_literals;

// What the stand-in answers for one tag.
struct TagReply {
    std::uint16_t type = 0x00C4;
    Bytes data;
    std::optional<std::uint16_t> handle;
    std::optional<std::uint8_t> status;  // a refusal with this general status
    bool hang = false;                   // never answer
    bool drop = false;                   // close the connection instead
    bool stale_first = false;            // send a reply to an older request first
    // After the reply, end the connection as a controller does with a link
    // idle past its inactivity time: an orderly close, or a reset.
    enum class Then { stay, close, reset } then = Then::stay;
};

// A controller on loopback speaking the encapsulation and Read Tag, with the
// tags the test scripts.
class ControllerStandIn {
public:
    explicit ControllerStandIn(std::map<std::string, TagReply> tags, bool v6 = false)
        : tags_(std::move(tags)), acceptor_(io_) {
        const tcp::endpoint at(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                  : asio::ip::address(asio::ip::address_v4::loopback()),
                               0);
        boost::system::error_code ec;
        acceptor_.open(at.protocol(), ec);
        if (!ec) acceptor_.bind(at, ec);
        if (!ec) acceptor_.listen(8, ec);
        if (ec) return;
        listening_ = true;
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ControllerStandIn() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    bool listening() const { return listening_; }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int sessions() const { return sessions_; }
    int unregistered() const { return unregistered_; }
    int closed() const { return closed_; }
    std::vector<std::string> reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    void set(const std::string& name, TagReply reply) {
        std::lock_guard lock(mutex_);
        tags_[name] = std::move(reply);
    }

private:
    asio::awaitable<void> accept_loop() {
        while (true) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        while (true) {
            Bytes frame(cip::kEncapHeaderSize);
            co_await asio::async_read(socket, asio::buffer(frame), asio::use_awaitable);
            const auto header = cip::decode_header(frame.data(), frame.size());
            frame.resize(cip::kEncapHeaderSize + header->length);
            if (header->length > 0)
                co_await asio::async_read(socket, asio::buffer(frame.data() + cip::kEncapHeaderSize, header->length),
                                          asio::use_awaitable);
            Bytes reply;
            auto then = TagReply::Then::stay;
            if (header->command == cip::kRegisterSession) {
                ++sessions_;
                reply = cip::testing::register_reply(0x00C0FFEE, header->context);
            } else if (header->command == cip::kUnRegisterSession) {
                ++unregistered_;
                co_return;
            } else {
                const auto name = cip::testing::requested_tag(frame).value_or("?");
                TagReply tag;
                {
                    std::lock_guard lock(mutex_);
                    reads_.push_back(name);
                    auto it = tags_.find(name);
                    if (it != tags_.end())
                        tag = it->second;
                    else
                        tag.status = 0x05;
                }
                if (tag.drop) co_return;
                then = tag.then;
                if (tag.hang) {
                    asio::steady_timer wait(io_, 30s);
                    co_await wait.async_wait(asio::use_awaitable);
                    co_return;
                }
                const Bytes message = tag.status ? cip::testing::error_message(0xCC, *tag.status)
                                                 : cip::testing::read_tag_message(tag.type, tag.data, tag.handle);
                reply = cip::testing::rr_reply(header->session, header->context, message);
                if (tag.stale_first) {
                    const Bytes stale =
                        cip::testing::rr_reply(header->session, header->context - 1,
                                               cip::testing::read_tag_message(0x00C4, {0x63, 0x00, 0x00, 0x00}));
                    reply.insert(reply.begin(), stale.begin(), stale.end());
                }
            }
            co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
            if (then != TagReply::Then::stay) {
                if (then == TagReply::Then::reset) socket.set_option(asio::socket_base::linger(true, 0));
                socket.close();
                ++closed_;
                co_return;
            }
        }
    }

    asio::io_context io_;
    std::map<std::string, TagReply> tags_;
    tcp::acceptor acceptor_;
    bool listening_ = false;
    std::thread thread_;
    std::atomic<int> sessions_{0};
    std::atomic<int> unregistered_{0};
    std::atomic<int> closed_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> reads_;
};

EthernetIpTag tag(std::string name, std::string alias, std::optional<std::string> mapping = {}) {
    EthernetIpTag t;
    t.name = std::move(name);
    t.alias = std::move(alias);
    t.mapping = std::move(mapping);
    return t;
}

EthernetIpDevice device(std::uint16_t port, std::vector<EthernetIpTag> tags, std::string host = "127.0.0.1") {
    EthernetIpDevice d;
    d.id = "plc";
    d.name = "Press 4";
    d.host = std::move(host);
    d.port = port;
    d.tags = std::move(tags);
    return d;
}

core::CanonicalMachineData read_once(EthernetIpAdapter& adapter) {
    return adapter.read_device(adapter.devices()[0]);
}

TEST(EthernetIpAdapter, EveryTypeConvertsByWhatTheControllerReports) {
    ControllerStandIn plc({
        {"Flag", {.type = 0x00C1, .data = {0x02}}},
        {"Small", {.type = 0x00C2, .data = {0xFF}}},
        {"Word", {.type = 0x00C3, .data = {0xFF, 0xFF}}},
        {"Count", {.type = 0x00C4, .data = {0xFF, 0xFF, 0xFF, 0xFF}}},
        {"Mask", {.type = 0x00D3, .data = {0xFF, 0xFF, 0xFF, 0xFF}}},
        {"Total", {.type = 0x00C5, .data = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
        {"Temp", {.type = 0x00CA, .data = {0x00, 0x00, 0x48, 0x41}}},
        {"Line.Station[2].Rate", {.type = 0x00C4, .data = {0x2A, 0x00, 0x00, 0x00}}},
    });
    std::vector<EthernetIpTag> tags = {
        tag("Flag", "flag"), tag("Small", "small"), tag("Word", "word"), tag("Count", "count"),
        tag("Mask", "mask"), tag("Total", "total"), tag("Temp", "temp"), tag("Line.Station[2].Rate", "rate")};
    tags[3].type = "bool";  // a hint only: the reported DINT wins
    EthernetIpAdapter adapter("ethernetip-main", {device(plc.port(), tags)});
    auto polled = adapter.poll();
    ASSERT_TRUE(polled);
    ASSERT_EQ(polled->size(), 1u);
    const auto& r = polled->front();
    EXPECT_EQ(r.source, "ethernetip");
    EXPECT_EQ(r.machine.id, "plc");
    EXPECT_EQ(r.machine.name, "Press 4");
    EXPECT_EQ(r.status.state, core::RunState::running);
    EXPECT_EQ(r.quality, core::DataQuality::good);
    EXPECT_TRUE(r.value_quality.empty());
    const std::map<std::string, double> expected = {
        {"flag", 1},   {"small", -1},  {"word", -1}, {"count", -1}, {"mask", 4294967295.0},
        {"total", -2}, {"temp", 12.5}, {"rate", 42}};
    ASSERT_EQ(r.metadata.size(), expected.size());
    for (const auto& [alias, value] : expected) EXPECT_EQ(r.metadata.at(alias).get<double>(), value) << alias;
    const auto status = adapter.device_descriptors().at(0);
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.data_points, 8u);
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_TRUE(status.last_read.has_value());
    EXPECT_EQ(plc.sessions(), 1);
    // The link stays open between reads.
    read_once(adapter);
    EXPECT_EQ(plc.sessions(), 1);
    ASSERT_TRUE(adapter.stop());
    EXPECT_FALSE(adapter.device_descriptors()[0].connected);
}

TEST(EthernetIpAdapter, ValuesThatAreNoNumberGiveTheirTexts) {
    const struct {
        cip::TagValue value;
        const char* message;
    } cases[] = {
        {{cip::PlcValueType::dint, 0, {0x01, 0x00}}, "short value: need 4 bytes, got 2"},
        {{cip::PlcValueType::lint, 0, {1, 2, 3, 4}}, "short value: need 8 bytes, got 4"},
        {{cip::PlcValueType::boolean, 0, {}}, "short value: need 1 bytes, got 0"},
        {{cip::PlcValueType::int16, 0, {0x01}}, "short value: need 2 bytes, got 1"},
        {{cip::PlcValueType::structure, 0x0fce, {1, 2, 3, 4}}, "structured tag (handle 0x0fce) is not scalar"},
        {{cip::PlcValueType::structure, 0x2, {}}, "structured tag (handle 0x0002) is not scalar"},
    };
    for (const auto& c : cases) {
        auto v = convert_plc_value(c.value);
        ASSERT_FALSE(v) << c.message;
        EXPECT_EQ(v.error().message, c.message);
    }
    // Extra bytes after the value are not part of it.
    auto v = convert_plc_value({cip::PlcValueType::sint, 0, {0x80, 0x7F}});
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, -128);
}

TEST(EthernetIpAdapter, AStructureAloneFailsTheReadAndDropsTheLink) {
    ControllerStandIn plc({{"Recipe", {.type = cip::kStructureType, .data = {1, 2}, .handle = 0x0fce}}});
    EthernetIpAdapter adapter("ethernetip-main", {device(plc.port(), {tag("Recipe", "recipe")})});
    core::test_support::LogCapture log("kelm_loom::adapters::ethernetip");
    ASSERT_TRUE(adapter.start());
    const auto r = read_once(adapter);
    ASSERT_TRUE(adapter.stop());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"info: EtherNet/IP adapter started with 1 devices",
                                        "warning: All EtherNet/IP reads failed for plc: tag 'Recipe': structured tag "
                                        "(handle 0x0fce) is not scalar",
                                        "info: EtherNet/IP adapter stopped"}));
    EXPECT_EQ(r.status.state, core::RunState::offline);
    EXPECT_EQ(r.metadata.at("error"),
              "All EtherNet/IP reads failed for plc: tag 'Recipe': structured tag (handle 0x0fce) is not scalar");
    // Closed at once: the next read registers a new session without back-off.
    read_once(adapter);
    EXPECT_EQ(plc.sessions(), 2);
    EXPECT_EQ(adapter.devices()[0].failures, 0u);
    EXPECT_FALSE(adapter.devices()[0].connected);
}

TEST(EthernetIpAdapter, PartialFailuresAreCountedInTheStatus) {
    ControllerStandIn plc({
        {"Good", {.type = 0x00C4, .data = {7, 0, 0, 0}}},
        {"Short", {.type = 0x00C4, .data = {7, 0}}},
    });
    EthernetIpAdapter adapter("ethernetip-main",
                              {device(plc.port(), {tag("Good", "good"), tag("Short", "short"), tag("Missing", "m")})});
    const auto r = read_once(adapter);
    EXPECT_EQ(r.quality, core::DataQuality::good);
    EXPECT_EQ(r.metadata.size(), 1u);
    EXPECT_EQ(adapter.devices()[0].last_error,
              "2/3 tag read(s) failed for plc: tag 'Short': short value: need 4 bytes, got 2");
    EXPECT_EQ(plc.reads(), (std::vector<std::string>{"Good", "Short", "Missing"}));
    // A read that gave values keeps the link.
    read_once(adapter);
    EXPECT_EQ(plc.sessions(), 1);
}

TEST(EthernetIpAdapter, ATagTimeOutStopsTheReadAndClosesTheLink) {
    ControllerStandIn plc({
        {"A", {.type = 0x00C4, .data = {1, 0, 0, 0}}},
        {"B", {.hang = true}},
        {"C", {.type = 0x00C4, .data = {3, 0, 0, 0}}},
    });
    auto d = device(plc.port(), {tag("A", "a"), tag("B", "b"), tag("C", "c")});
    d.timeout_ms = 300;
    EthernetIpAdapter adapter("ethernetip-main", {d});
    const auto r = read_once(adapter);
    EXPECT_EQ(r.metadata.size(), 1u);
    EXPECT_EQ(r.metadata.at("a"), 1.0);
    EXPECT_EQ(plc.reads(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(adapter.devices()[0].last_error, "2/3 tag read(s) failed for plc: tag 'B': timeout");
    EXPECT_EQ(adapter.devices()[0].client, nullptr);
    plc.set("B", {.type = 0x00C4, .data = {2, 0, 0, 0}});
    const auto again = read_once(adapter);
    EXPECT_EQ(plc.sessions(), 2);
    EXPECT_EQ(again.metadata.size(), 3u);
    EXPECT_EQ(adapter.devices()[0].last_error, std::nullopt);
}

TEST(EthernetIpAdapter, ADroppedConnectionIsAFailedReadAndTheNextReadReconnects) {
    ControllerStandIn plc({{"A", {.drop = true}}});
    EthernetIpAdapter adapter("ethernetip-main", {device(plc.port(), {tag("A", "a")})});
    const auto r = read_once(adapter);
    EXPECT_EQ(r.status.state, core::RunState::offline);
    EXPECT_EQ(r.metadata.at("error"),
              "All EtherNet/IP reads failed for plc: tag 'A': connection closed by the controller");
    EXPECT_FALSE(adapter.descriptor().connected);
    plc.set("A", {.type = 0x00C4, .data = {5, 0, 0, 0}});
    const auto back = read_once(adapter);
    EXPECT_EQ(back.metadata.at("a"), 5.0);
    EXPECT_EQ(plc.sessions(), 2);
    EXPECT_TRUE(adapter.descriptor().connected);
}

TEST(EthernetIpAdapter, ALinkLostAfterAValueIsReopenedOnTheNextRead) {
    ControllerStandIn plc({{"A", {.type = 0x00C4, .data = {1, 0, 0, 0}}}, {"B", {.drop = true}}});
    EthernetIpAdapter adapter("ethernetip-main", {device(plc.port(), {tag("A", "a"), tag("B", "b"), tag("C", "c")})});
    const auto r = read_once(adapter);
    EXPECT_EQ(r.metadata.at("a"), 1.0);
    EXPECT_EQ(adapter.devices()[0].last_error,
              "2/3 tag read(s) failed for plc: tag 'B': connection closed by the controller");
    // C was not sent on the dead link.
    EXPECT_EQ(plc.reads(), (std::vector<std::string>{"A", "B"}));
    plc.set("B", {.type = 0x00C4, .data = {2, 0, 0, 0}});
    plc.set("C", {.type = 0x00C4, .data = {3, 0, 0, 0}});
    const auto again = read_once(adapter);
    EXPECT_EQ(again.metadata.size(), 3u);
    EXPECT_EQ(plc.sessions(), 2);
    EXPECT_EQ(adapter.devices()[0].failures, 0u);
}

// A controller that ends links idle past its inactivity time: the next read
// finds the link closed before it sends, and reads over a new one.
TEST(EthernetIpAdapter, ALinkTheControllerClosedWhileIdleIsReopenedInTheSameRead) {
    for (const auto then : {TagReply::Then::close, TagReply::Then::reset}) {
        SCOPED_TRACE(then == TagReply::Then::close ? "close" : "reset");
        ControllerStandIn plc({{"A", {.type = 0x00C4, .data = {4, 0, 0, 0}, .then = then}}});
        EthernetIpAdapter adapter("ethernetip-main", {device(plc.port(), {tag("A", "a")})});
        for (int read = 1; read <= 2; ++read) {
            SCOPED_TRACE(read);
            const auto r = read_once(adapter);
            EXPECT_EQ(r.status.state, core::RunState::running);
            EXPECT_EQ(r.metadata.at("a"), 4.0);
            EXPECT_EQ(adapter.devices()[0].last_error, std::nullopt);
            ASSERT_TRUE(core::test_support::wait_until([&] { return plc.closed() == read; }, 5s));
        }
        EXPECT_EQ(plc.sessions(), 2);
    }
}

TEST(EthernetIpAdapter, ALateAnswerIsNeverTakenForTheCurrentRequest) {
    ControllerStandIn plc({{"A", {.type = 0x00C4, .data = {7, 0, 0, 0}, .stale_first = true}}});
    EthernetIpAdapter adapter("ethernetip-main", {device(plc.port(), {tag("A", "a")})});
    EXPECT_EQ(read_once(adapter).metadata.at("a"), 7.0);
}

TEST(EthernetIpAdapter, AnIpv6ControllerIsReachedByItsBareAddress) {
    ControllerStandIn plc({{"A", {.type = 0x00C4, .data = {9, 0, 0, 0}}}}, true);
    if (!plc.listening()) GTEST_SKIP() << "no IPv6 loopback here";
    EthernetIpAdapter adapter("ethernetip-main", {device(plc.port(), {tag("A", "a")}, "::1")});
    const auto r = read_once(adapter);
    EXPECT_EQ(r.metadata.at("a"), 9.0) << r.metadata.begin()->second;
}

TEST(EthernetIpAdapter, MappedTagsFillTheRecordAndAMissingStateIsMarkedBad) {
    ControllerStandIn plc({
        {"X", {.type = 0x00CA, .data = {0x00, 0x00, 0x48, 0x41}}},
        {"Rpm", {.type = 0x00C4, .data = {0xE8, 0x03, 0, 0}}},
    });
    EthernetIpAdapter adapter("ethernetip-main",
                              {device(plc.port(), {tag("X", "spindle_x", "position"), tag("Rpm", "rpm", "spindleSpeed"),
                                                   tag("State", "state", "state")})});
    const auto r = read_once(adapter);
    ASSERT_EQ(r.axes.size(), 1u);
    EXPECT_EQ(r.axes[0], (core::TelemetryAxesItem{"spindle_x", 12.5, "mm"}));
    ASSERT_TRUE(r.spindle.has_value());
    EXPECT_EQ(r.spindle->speed, 1000);
    EXPECT_EQ(r.metadata.at("spindle_x"), 12.5);
    EXPECT_EQ(r.status.state, core::RunState::unknown);
    EXPECT_EQ(r.quality, core::DataQuality::good);
    EXPECT_EQ(r.value_quality, (core::ValueQualityMap{{"status.state", core::DataQuality::bad}}));
    EXPECT_EQ(adapter.devices()[0].last_error,
              "1/3 tag read(s) failed for plc: tag 'State': CIP error 0x05 (path destination unknown)");
}

TEST(EthernetIpAdapter, SettingsChecksStopTheDeviceBeforeAnyConnection) {
    auto base = device(1, {tag("A", "a")});
    const struct {
        const char* label;
        std::function<void(EthernetIpDevice&)> change;
        const char* error;
    } cases[] = {
        {"blank host", [](auto& d) { d.host = "  "; }, "host is required"},
        {"port 0", [](auto& d) { d.port = 0; }, "port must be non-zero"},
        {"timeout 0", [](auto& d) { d.timeout_ms = 0; }, "timeout_ms must be non-zero"},
        {"no tags", [](auto& d) { d.tags.clear(); }, "no tags configured"},
        {"blank alias", [](auto& d) { d.tags.push_back(tag("B", " ")); }, "tag 'B' has an empty alias"},
        {"duplicate alias",
         [](auto& d) {
             d.tags = {tag("A", "status"), tag("B", "status")};
         },
         "duplicate tag alias 'status'"},
        {"bad name", [](auto& d) { d.tags.push_back(tag("B..C", "b")); },
         "invalid tag name 'B..C': empty member in tag name"},
    };
    for (const auto& c : cases) {
        auto d = base;
        c.change(d);
        EthernetIpAdapter adapter("ethernetip-main", {d});
        EXPECT_EQ(adapter.devices()[0].config_error, c.error) << c.label;
        const auto r = read_once(adapter);
        EXPECT_EQ(r.metadata.at("error"), std::string("Invalid EtherNet/IP config for plc: ") + c.error) << c.label;
        EXPECT_EQ(adapter.devices()[0].client, nullptr);
        EXPECT_EQ(adapter.devices()[0].failures, 0u) << c.label;
    }
    EXPECT_EQ(EthernetIpDeviceState::create(base).timeout, 5000ms);
}

TEST(EthernetIpAdapter, AddressesKeepAWrittenPortAndBracketIpv6) {
    const struct {
        const char* host;
        std::uint16_t port;
        const char* address;
    } cases[] = {
        {"192.0.2.10", 2222, "192.0.2.10:2222"},         {" 192.0.2.10 ", 44818, "192.0.2.10:44818"},
        {"192.0.2.10:44818", 2222, "192.0.2.10:44818"},  {"plc.local", 44818, "plc.local:44818"},
        {"2001:db8::1", 44818, "[2001:db8::1]:44818"},   {"::1", 2222, "[::1]:2222"},
        {"fe80::1%eth0", 44818, "[fe80::1%eth0]:44818"}, {"[2001:db8::1]:2222", 44818, "[2001:db8::1]:2222"},
    };
    for (const auto& c : cases) EXPECT_EQ(enip_address(c.host, c.port), c.address) << c.host;
}

TEST(EthernetIpAdapter, FailedConnectionsBackOffOnTheGivenClock) {
    std::uint16_t closed_port = 0;
    {
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        closed_port = probe.local_endpoint().port();
    }
    auto now = std::chrono::steady_clock::now();
    EthernetIpAdapter adapter("ethernetip-main", {device(closed_port, {tag("A", "a")})}, [&] { return now; });
    const std::string refused = "EtherNet/IP connect failed for plc: Connection refused";
    EXPECT_EQ(read_once(adapter).metadata.at("error"), refused);
    EXPECT_EQ(adapter.devices()[0].failures, 1u);
    // Within the back-off the stored error repeats without an attempt.
    now += 900ms;
    EXPECT_EQ(read_once(adapter).metadata.at("error"), refused);
    EXPECT_EQ(adapter.devices()[0].failures, 1u);
    now += 100ms;
    read_once(adapter);
    EXPECT_EQ(adapter.devices()[0].failures, 2u);
    EXPECT_EQ(*adapter.devices()[0].retry_at - now, 2s);

    const std::chrono::milliseconds delays[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
    for (std::uint32_t n = 1; n <= 7; ++n) EXPECT_EQ(reconnect_delay(n), delays[n - 1]) << n;
    EXPECT_EQ(reconnect_delay(UINT32_MAX), 30s);
}

TEST(EthernetIpAdapter, DevicesAreReadWhenTheirIntervalHasPassed) {
    auto now = std::chrono::steady_clock::now();
    auto fast = device(1, {});
    fast.id = "fast";
    fast.interval_ms = 1000;
    auto slow = device(1, {});
    slow.id = "slow";
    slow.interval_ms = 5000;
    EthernetIpAdapter adapter("ethernetip-main", {fast, slow}, [&] { return now; });
    std::vector<std::size_t> counts;
    for (int tick = 0; tick < 6; ++tick) {
        counts.push_back(adapter.poll()->size());
        now += 1s;
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{2, 1, 1, 1, 1, 2}));
    const auto d = adapter.descriptor();
    EXPECT_EQ(d.key(), "ethernetip:ethernetip-main");
    EXPECT_EQ(d.last_error, "Invalid EtherNet/IP config for fast: no tags configured");
}

// An interval or time-out of centuries, or "no limit", is held to the
// clock's range rather than wrapped: the tag is read, and the device is not
// due again an hour later.
TEST(EthernetIpAdapter, HugeIntervalsAndTimeoutsDoNotWrap) {
    ControllerStandIn plc({{"A", {.type = 0x00C4, .data = {4, 0, 0, 0}}}});
    const std::uint64_t huge[] = {UINT64_MAX, std::uint64_t{1} << 63, 10'000'000'000'000};
    for (const std::uint64_t ms : huge) {
        SCOPED_TRACE(ms);
        auto now = std::chrono::steady_clock::now();
        auto d = device(plc.port(), {tag("A", "a")});
        d.interval_ms = ms;
        d.timeout_ms = ms;
        EthernetIpAdapter adapter("ethernetip-main", {d}, [&] { return now; });
        const auto first = adapter.poll();
        ASSERT_EQ(first->size(), 1u);
        EXPECT_EQ(first->front().metadata, (core::RecordMetadata{{"a", 4.0}}));
        now += 1h;
        EXPECT_TRUE(adapter.poll()->empty());
    }
}

}  // namespace
}  // namespace kelm::sources::ethernetip
