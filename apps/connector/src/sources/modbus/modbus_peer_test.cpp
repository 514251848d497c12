// The Modbus adapter against a real Modbus TCP server
// (scripts/peers/modbus.sh): decoding over the wire, exceptions, and a device
// that drops out in the middle of a poll and comes back.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/peer_script_test_support.hpp"
#include "test_support/loopback_socket.hpp"
#include "sources/modbus/modbus_adapter.hpp"

namespace kelm::sources::modbus {
namespace {

using std::chrono::milliseconds;

class ModbusPeer : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = core::test_support::start_peer_script("modbus.sh");
        if (peer_.status == 77) GTEST_SKIP() << "the Modbus test server is not installed";
        ASSERT_EQ(peer_.status, 0);
        port_ = static_cast<std::uint16_t>(std::stoi(peer_.env.at("MODBUS_PEER_PORT")));
    }
    void TearDown() override {
        if (peer_.env.count("MODBUS_PEER_DIR"))
            core::test_support::stop_peer_script("modbus.sh", peer_.env.at("MODBUS_PEER_DIR"));
    }

    ModbusDevice device(std::vector<ModbusRegister> registers) const {
        ModbusDevice d;
        d.id = "peer";
        d.host = "127.0.0.1";
        d.port = port_;
        d.interval_ms = 0;
        d.timeout_ms = 1000;
        d.registers = std::move(registers);
        return d;
    }

    core::test_support::PeerStart peer_;
    std::uint16_t port_ = 0;
};

ModbusRegister peer_reg(std::string name, std::uint16_t address, std::string type, std::uint8_t function = 3) {
    ModbusRegister r;
    r.name = std::move(name);
    r.address = address;
    r.type = std::move(type);
    r.function = function;
    return r;
}

// A Modbus TCP device on loopback for the cases the server script cannot
// play: it takes links one after another and hands each whole request (a
// 12-byte read) to `answer`, which writes the reply and says whether the
// link stays open; a link ends with an orderly close, or a reset.
class StandInDevice {
public:
    using Request = std::array<std::uint8_t, 12>;
    using Answer = std::function<bool(int fd, const Request& request)>;

    explicit StandInDevice(Answer answer, bool reset = false) : answer_(std::move(answer)), reset_(reset) {
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInDevice() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }

    std::uint16_t port() const { return listener_.port(); }
    int connections() const { return connections_.load(); }
    int closed() const { return closed_.load(); }

    // The read's reply frame: the request's transaction and unit, then `pdu`.
    static std::vector<std::uint8_t> reply(const Request& request, std::vector<std::uint8_t> pdu) {
        std::vector<std::uint8_t> frame{request[0], request[1], 0, 0, 0, static_cast<std::uint8_t>(pdu.size() + 1),
                                        request[6]};
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        return frame;
    }
    static int start_of(const Request& request) { return request[8] << 8 | request[9]; }

private:
    void serve() {
        for (;;) {
            const int fd = listener_.accept_within(std::chrono::seconds(10));
            if (fd < 0) return;
            ++connections_;
            Request request{};
            std::size_t have = 0;
            bool open = true;
            for (ssize_t n; open && (n = ::read(fd, request.data() + have, request.size() - have)) > 0;) {
                have += static_cast<std::size_t>(n);
                if (have < request.size()) continue;
                have = 0;
                open = answer_(fd, request);
            }
            if (reset_) {
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            ::close(fd);
            ++closed_;
        }
    }

    kelm::test_support::LoopbackSocket listener_;
    Answer answer_;
    bool reset_;
    std::atomic<int> connections_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

TEST_F(ModbusPeer, DecodesWhatTheServerHolds) {
    auto scaled = peer_reg("scaled", 3, "uint16");
    scaled.scale = 0.1;
    auto bit = peer_reg("flag", 4, "bit");
    bit.bit = 15;
    auto text = peer_reg("label", 5, "string");
    text.length = 2;
    FakeMonotonicClock clock;
    ModbusAdapter adapter("modbus-main",
                          {device({peer_reg("temp", 0, "float"), peer_reg("delta", 2, "int16"), scaled, bit, text,
                                   peer_reg("run", 0, "coil", 1)})},
                          libmodbus_dialer(), clock);
    auto records = adapter.poll();
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    const auto& m = records->front().metadata;
    EXPECT_EQ(m.at("temp"), 12.5);
    EXPECT_EQ(m.at("delta"), -1.0);
    EXPECT_DOUBLE_EQ(m.at("scaled").get<double>(), 65.5);
    EXPECT_EQ(m.at("flag"), 1.0);
    EXPECT_EQ(m.at("label"), "ABC");
    EXPECT_EQ(m.at("run"), 1.0);
    EXPECT_FALSE(adapter.devices()[0].last_error.has_value());
}

// A busy service holds many descriptors; the client library waits with
// select(), which cannot take one past its set size: that link fails with a
// record, where it would have ended the process.
TEST_F(ModbusPeer, ALinkOnADescriptorPastTheSelectSetFailsWithARecord) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < FD_SETSIZE + 64)
        GTEST_SKIP() << "the descriptor limit stays below the select set";
    const auto poll_past_the_set = [&] {
        rlimit raised = limit;
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, FD_SETSIZE + 64);
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) std::_Exit(2);
        // Every descriptor below the set taken, so the link's lands past it.
        for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0 && fd < FD_SETSIZE; fd = ::open("/dev/null", O_RDONLY)) {
        }
        FakeMonotonicClock clock;
        ModbusAdapter adapter("modbus-main", {device({peer_reg("temp", 0, "float")})}, libmodbus_dialer(), clock);
        const auto records = adapter.poll();
        const auto& error = adapter.devices()[0].last_error;
        const bool failed_with_a_record = records && records->size() == 1 &&
                                          records->front().status.state == core::RunState::offline && error &&
                                          error->find("is past the") != std::string::npos;
        std::_Exit(failed_with_a_record ? 0 : 1);
    };
    EXPECT_EXIT(poll_past_the_set(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ModbusPeer, AnExceptionSkipsItsBatchOnly) {
    FakeMonotonicClock clock;
    // Beyond the server's input registers: an exception for that batch.
    ModbusAdapter adapter("modbus-main", {device({peer_reg("temp", 0, "float"), peer_reg("far", 1500, "uint16", 4)})},
                          libmodbus_dialer(), clock);
    const auto records = adapter.poll();
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(records->front().metadata.at("temp"), 12.5);
    const auto& error = adapter.devices()[0].last_error;
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with("1 register read(s) failed for peer: exception ")) << *error;
    EXPECT_TRUE(error->ends_with(" reading fn4 @1500+1")) << *error;
    EXPECT_TRUE(adapter.devices()[0].connected);
}

TEST_F(ModbusPeer, DeviceThatDropsOutMidPollGoesOfflineAndRecovers) {
    FakeMonotonicClock clock;
    ModbusAdapter adapter("modbus-main", {device({peer_reg("temp", 0, "float"), peer_reg("gone", 900, "uint16", 4)})},
                          libmodbus_dialer(), clock);
    // The first batch is answered, then the device drops every connection.
    auto records = adapter.poll();
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(records->front().metadata.at("temp"), 12.5);
    const auto& error = adapter.devices()[0].last_error;
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with("1 register read(s) failed for peer: read error fn4 @900: ")) << *error;
    EXPECT_FALSE(adapter.devices()[0].client) << "the broken link is closed";

    // While it is away: a refused connection, then the back-off answers.
    records = adapter.poll();
    EXPECT_EQ(records->front().status.state, core::RunState::offline);
    EXPECT_TRUE(records->front().metadata.at("error").get<std::string>().starts_with("Connect failed for peer: "));
    records = adapter.poll();
    EXPECT_EQ(records->front().status.state, core::RunState::offline);
    EXPECT_EQ(adapter.devices()[0].backoff.failures(), 1u);

    // It comes back; once the back-off has run out the next read connects.
    for (int attempt = 0; attempt < 150; ++attempt) {
        std::this_thread::sleep_for(milliseconds(100));
        clock.advance(milliseconds(31'000));
        records = adapter.poll();
        if (records->front().status.state != core::RunState::offline) break;
    }
    EXPECT_EQ(records->front().status.state, core::RunState::running);
    EXPECT_EQ(records->front().metadata.at("gone"), 0.0);
    EXPECT_FALSE(adapter.devices()[0].last_error.has_value());
    EXPECT_TRUE(adapter.descriptor().connected);
}

std::uint16_t rtu_crc(const std::uint8_t* data, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// RTU over a socat pty pair: the adapter opens one end, a responder here
// answers read-holding-register requests of unit 7 on the other with the
// register's address as its value.
TEST(ModbusRtu, ReadsOverASerialLine) {
    if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
    const auto dir = std::filesystem::temp_directory_path() / ("kelm-rtu-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto a = (dir / "a").string();
    const auto b = (dir / "b").string();
    const pid_t socat = ::fork();
    if (socat == 0) {
        const std::string left = "pty,raw,echo=0,link=" + a;
        const std::string right = "pty,raw,echo=0,link=" + b;
        ::execlp("socat", "socat", left.c_str(), right.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 100 && !(std::filesystem::exists(a) && std::filesystem::exists(b)); ++i)
        std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(b));
    const int fd = ::open(b.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread responder([&] {
        std::uint8_t req[8];
        std::size_t have = 0;
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const auto n = ::read(fd, req + have, sizeof req - have);
            if (n <= 0) continue;
            have += static_cast<std::size_t>(n);
            if (have < sizeof req) continue;
            have = 0;
            if (req[0] != 7 || req[1] != 3 || rtu_crc(req, 6) != (req[6] | req[7] << 8)) continue;
            const int start = req[2] << 8 | req[3];
            const int qty = req[4] << 8 | req[5];
            std::vector<std::uint8_t> reply{7, 3, static_cast<std::uint8_t>(qty * 2)};
            for (int i = 0; i < qty; ++i) {
                reply.push_back(static_cast<std::uint8_t>((start + i) >> 8));
                reply.push_back(static_cast<std::uint8_t>((start + i) & 0xFF));
            }
            const auto crc = rtu_crc(reply.data(), reply.size());
            reply.push_back(static_cast<std::uint8_t>(crc & 0xFF));
            reply.push_back(static_cast<std::uint8_t>(crc >> 8));
            (void)!::write(fd, reply.data(), reply.size());
        }
    });
    ModbusDevice d;
    d.id = "line";
    d.transport = " RTU ";
    d.serial_port = a;
    d.baud_rate = 19200;
    d.parity = "E";
    d.unit_id = 7;
    d.timeout_ms = 1000;
    d.interval_ms = 0;
    d.registers = {peer_reg("a", 40, "uint16"), peer_reg("b", 41, "uint16")};
    FakeMonotonicClock clock;
    ModbusAdapter adapter("modbus-main", {d}, libmodbus_dialer(), clock);
    auto records = adapter.poll();
    stop = true;
    responder.join();
    ::close(fd);
    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().metadata.at("a"), 40.0);
    EXPECT_EQ(records->front().metadata.at("b"), 41.0);
    EXPECT_FALSE(adapter.devices()[0].last_error.has_value()) << *adapter.devices()[0].last_error;
}

// A device answers a range with an exception code above the eleven the
// protocol names (a vendor's own): that batch fails alone, as any exception
// does, and the link stays. A stand-in on loopback plays the device: unit 1,
// an exception 12 for holding register 0, the value 42 for register 10.
TEST(ModbusTcp, AnUnknownExceptionCodeSkipsItsBatchOnly) {
    // A vendor's code, one past the byte's meaning of the eleven, and code 0,
    // which libmodbus reports as the base of its own error numbers.
    for (const std::uint8_t code : {std::uint8_t{0x0C}, std::uint8_t{0xFF}, std::uint8_t{0x00}}) {
    SCOPED_TRACE(static_cast<int>(code));
    StandInDevice device([code](int fd, const StandInDevice::Request& request) {
        const auto frame = StandInDevice::reply(request, StandInDevice::start_of(request) == 0
                                                             ? std::vector<std::uint8_t>{0x83, code}
                                                             : std::vector<std::uint8_t>{0x03, 0x02, 0x00, 0x2A});
        (void)!::write(fd, frame.data(), frame.size());
        return true;
    });
    ASSERT_NE(device.port(), 0);
    ModbusDevice d;
    d.id = "vendor";
    d.host = "127.0.0.1";
    d.port = device.port();
    d.interval_ms = 0;
    d.timeout_ms = 2000;
    d.registers = {peer_reg("odd", 0, "uint16"), peer_reg("good", 10, "uint16")};
    FakeMonotonicClock clock;
    std::vector<std::optional<std::string>> errors;
    std::vector<nlohmann::json> good;
    {
        ModbusAdapter adapter("modbus-main", {d}, libmodbus_dialer(), clock);
        for (int poll = 0; poll < 2; ++poll) {
            auto records = adapter.poll();
            ASSERT_TRUE(records.has_value());
            ASSERT_EQ(records->size(), 1u);
            const auto& metadata = records->front().metadata;
            const auto value = metadata.find("good");
            good.push_back(value == metadata.end() ? nlohmann::json() : value->second);
            errors.push_back(adapter.devices()[0].last_error);
            EXPECT_TRUE(adapter.devices()[0].connected);
        }
    }
    for (std::size_t i = 0; i < errors.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(good[i], 42.0);
        ASSERT_TRUE(errors[i].has_value());
        EXPECT_TRUE(errors[i]->starts_with("1 register read(s) failed for vendor: exception ")) << *errors[i];
        EXPECT_TRUE(errors[i]->ends_with(" reading fn3 @0+1")) << *errors[i];
    }
    EXPECT_EQ(device.connections(), 1) << "the link was dropped and made again";
    }
}

// A device that ends links idle past its own time-out, as gateways and
// meters do: the next read finds the link closed before it sends, and reads
// over a new one instead of reporting the machine offline. The stand-in
// answers holding register 0 with 7, then ends the link (an orderly close or
// a reset).
TEST(ModbusTcp, ALinkTheDeviceClosedWhileIdleIsReopenedInTheSameRead) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        StandInDevice device(
            [](int fd, const StandInDevice::Request& request) {
                const auto frame = StandInDevice::reply(request, {0x03, 0x02, 0x00, 0x07});
                (void)!::write(fd, frame.data(), frame.size());
                return false;
            },
            reset);
        ASSERT_NE(device.port(), 0);
        ModbusDevice d;
        d.id = "meter";
        d.host = "127.0.0.1";
        d.port = device.port();
        d.interval_ms = 0;
        d.timeout_ms = 2000;
        d.registers = {peer_reg("energy", 0, "uint16")};
        FakeMonotonicClock clock;
        {
            ModbusAdapter adapter("modbus-main", {d}, libmodbus_dialer(), clock);
            for (int poll = 1; poll <= 2; ++poll) {
                SCOPED_TRACE(poll);
                auto records = adapter.poll();
                ASSERT_TRUE(records.has_value());
                ASSERT_EQ(records->size(), 1u);
                EXPECT_EQ(records->front().status.state, core::RunState::running);
                EXPECT_EQ(records->front().metadata.at("energy"), 7.0);
                EXPECT_EQ(adapter.devices()[0].last_error, std::nullopt);
                ASSERT_TRUE(
                    core::test_support::wait_until([&] { return device.closed() == poll; }, milliseconds(5000)));
            }
        }
        EXPECT_EQ(device.connections(), 2);
    }
}

// A device that answers one byte at a time, each just inside the time-out,
// must not hold the adapter past it: the time-out bounds the whole request.
// The stand-in answers register 0 and register 10 with their address + 1,
// whole or one byte every 150 ms (1.65 s for a reply, the limit is 500 ms).
TEST(ModbusTcp, ATimeOutBoundsTheWholeRequestNotTheGapBetweenBytes) {
    const struct {
        bool trickle_0, trickle_10;
        std::optional<double> value_0, value_10;
        std::optional<std::string> error;
    } cases[] = {
        {false, false, 1.0, 11.0, std::nullopt},
        {false, true, 1.0, std::nullopt, "1 register read(s) failed for drip: timeout reading fn3 @10"},
        {true, false, std::nullopt, std::nullopt, "All Modbus reads failed for drip: timeout reading fn3 @0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.trickle_0 << c.trickle_10);
        StandInDevice device([&c](int fd, const StandInDevice::Request& request) {
            const int start = StandInDevice::start_of(request);
            const auto frame = StandInDevice::reply(request, {0x03, 0x02, 0x00, static_cast<std::uint8_t>(start + 1)});
            const bool trickle = start == 0 ? c.trickle_0 : c.trickle_10;
            bool open = true;
            for (std::size_t at = 0; open && at < frame.size();) {
                const std::size_t step = trickle ? 1 : frame.size();
                if (trickle) std::this_thread::sleep_for(milliseconds(150));
                open = ::send(fd, frame.data() + at, step, MSG_NOSIGNAL) == static_cast<ssize_t>(step);
                at += step;
            }
            return open;
        });
        ASSERT_NE(device.port(), 0);
        ModbusDevice d;
        d.id = "drip";
        d.host = "127.0.0.1";
        d.port = device.port();
        d.interval_ms = 0;
        d.timeout_ms = 500;
        d.registers = {peer_reg("at0", 0, "uint16"), peer_reg("at10", 10, "uint16")};
        FakeMonotonicClock clock;
        std::optional<nlohmann::json> value_0, value_10;
        std::optional<std::string> error;
        {
            ModbusAdapter adapter("modbus-main", {d}, libmodbus_dialer(), clock);
            auto records = adapter.poll();
            ASSERT_TRUE(records.has_value());
            ASSERT_EQ(records->size(), 1u);
            const auto& metadata = records->front().metadata;
            if (const auto v = metadata.find("at0"); v != metadata.end()) value_0 = v->second;
            if (const auto v = metadata.find("at10"); v != metadata.end()) value_10 = v->second;
            error = adapter.devices()[0].last_error;
        }
        EXPECT_EQ(value_0, c.value_0 ? std::optional<nlohmann::json>(*c.value_0) : std::nullopt);
        EXPECT_EQ(value_10, c.value_10 ? std::optional<nlohmann::json>(*c.value_10) : std::nullopt);
        EXPECT_EQ(error, c.error);
    }
}

TEST(ModbusConnect, NameAndConnectFailuresCarryTheirTexts) {
    ModbusDevice d;
    d.id = "nowhere";
    d.host = "name.invalid";
    d.timeout_ms = 2000;
    d.registers = {peer_reg("a", 0, "uint16")};
    auto link = libmodbus_dialer()->connect(d, milliseconds(2000));
    ASSERT_FALSE(link.has_value());
    EXPECT_TRUE(link.error().message.starts_with("Cannot resolve name.invalid:502 for nowhere: ") ||
                link.error().message == "Timeout resolving name.invalid:502 for nowhere")
        << link.error().message;

    // A port of the test's own that nothing listens on: refused, whatever
    // else runs on the machine.
    const test_support::LoopbackSocket refusing({.listen = false});
    d.host = "127.0.0.1";
    d.port = refusing.port();
    link = libmodbus_dialer()->connect(d, milliseconds(2000));
    ASSERT_FALSE(link.has_value());
    EXPECT_TRUE(link.error().message.starts_with("Connect failed for nowhere: ")) << link.error().message;

    d.transport = "RTU";
    d.serial_port = "/dev/kelm-no-such-port";
    link = libmodbus_dialer()->connect(d, milliseconds(2000));
    ASSERT_FALSE(link.has_value());
    EXPECT_TRUE(link.error().message.starts_with("Open serial /dev/kelm-no-such-port for nowhere: "))
        << link.error().message;
}

}  // namespace
}  // namespace kelm::sources::modbus
