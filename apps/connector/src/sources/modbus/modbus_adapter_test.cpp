/*
 * Drives ModbusAdapter through scripted links and a hand-moved clock, so no test needs a network
 * or real waiting. A Script holds the replies, register memory and connect failures to serve, and
 * records requests, connects and closes. ScriptedDialer and ScriptedLink both refer to the Script
 * inside a Rig, which joins it to the clock and the adapter. A test fills the script, polls, and
 * then compares the record, the device state and the recorded traffic.
 */
#include "sources/modbus/modbus_adapter.hpp"
#include "sources/modbus/modbus_test_support.hpp"

#include <deque>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelm::sources::modbus {
namespace {

using std::chrono::milliseconds;

// A scripted device: each request takes the next scripted reply for its
// function and start, or answers with the registers of `memory`.
struct Script {
    // Keyed by function and start address, so a test can break one batch and leave the others to
    // memory. A queued reply is used once.
    std::map<std::pair<int, int>, std::deque<ModbusReply>> replies;
    // An address missing here reads as 0, and coils and registers share the same addresses.
    std::map<int, std::uint16_t> memory;
    // Written as "function@start+quantity", in the order sent.
    std::vector<std::string> requests;
    int connects = 0;
    int closes = 0;
    // Each connect uses up one text and fails with it; once the queue is empty, connects succeed.
    std::deque<std::string> connect_failures;
    // The time-out of each connect.
    std::vector<milliseconds> connect_timeouts;
};

class ScriptedLink final : public ModbusLink {
public:
    explicit ScriptedLink(Script& s) : s_(s) {}
    ModbusReply read(std::uint8_t function, std::uint16_t start, std::uint16_t quantity) override {
        s_.requests.push_back(std::to_string(function) + "@" + std::to_string(start) + "+" + std::to_string(quantity));
        auto& queue = s_.replies[{function, start}];
        if (!queue.empty()) {
            // Copied before the pop, which destroys the queued reply.
            auto r = queue.front();
            queue.pop_front();
            return r;
        }
        ModbusReply r;
        for (int i = 0; i < quantity; ++i) {
            // count() comes before the lookup because operator[] would add missing addresses to
            // the map.
            const auto v = s_.memory.count(start + i) ? s_.memory[start + i] : 0;
            // Functions 1 and 2 answer with coils and the others with words, matching the two
            // vectors of ModbusReply.
            if (function <= 2)
                r.coils.push_back(v != 0);
            else
                r.words.push_back(v);
        }
        return r;
    }
    // A scripted link never goes stale, so a second connect in these tests means that the adapter
    // closed the first link.
    bool went_stale() const override { return false; }
    void close() override { ++s_.closes; }

private:
    Script& s_;
};

class ScriptedDialer final : public ModbusDialer {
public:
    explicit ScriptedDialer(Script& s) : s_(s) {}
    Result<std::unique_ptr<ModbusLink>> connect(const ModbusDevice&, milliseconds timeout) override {
        ++s_.connects;
        // Recorded before the failure check, so failed connects leave their time-out too.
        s_.connect_timeouts.push_back(timeout);
        if (!s_.connect_failures.empty()) {
            auto text = s_.connect_failures.front();
            s_.connect_failures.pop_front();
            return fail(text);
        }
        return std::unique_ptr<ModbusLink>(std::make_unique<ScriptedLink>(s_));
    }

private:
    Script& s_;
};

using testing::reg;

ModbusDevice device(std::vector<ModbusRegister> registers) {
    ModbusDevice d;
    d.id = "press-1";
    d.name = "Press";
    d.host = "10.0.0.9";
    // Makes the device due at every poll, so tests can poll repeatedly without moving the clock.
    d.interval_ms = 0;
    d.registers = std::move(registers);
    return d;
}

ModbusReply reply_of(ModbusReply::Kind kind, std::string text = {}) {
    ModbusReply r;
    r.kind = kind;
    r.text = std::move(text);
    return r;
}

// Member order matters: the adapter keeps references to the clock and, through its dialer, to the
// script. Being declared last, it is built after them and destroyed before them.
struct Rig {
    Script script;
    FakeMonotonicClock clock;
    ModbusAdapter adapter;
    explicit Rig(std::vector<ModbusDevice> devices, std::string name = "modbus-main")
        : adapter(std::move(name), std::move(devices), std::make_shared<ScriptedDialer>(script), clock) {}
    core::CanonicalMachineData poll_one() {
        auto records = adapter.poll();
        EXPECT_TRUE(records.has_value());
        // Holds for a rig with one device that is due; the interval tests call adapter.poll()
        // directly because their record count varies.
        EXPECT_EQ(records->size(), 1u);
        return records->empty() ? core::CanonicalMachineData{} : records->front();
    }
};

TEST(ModbusAdapter, ReadsEveryBatchInPlanOrderIntoOneRecord) {
    auto state = reg("state", 10);
    state.mapping = "state";
    auto x = reg("x", 0, "int16");
    x.mapping = "position";
    x.axis_name = "X";
    x.scale = 0.1;
    auto door = reg("door", 3, "coil");
    Rig rig({device({state, x, door})});
    rig.script.memory = {{10, 0}, {0, 655}, {3, 1}};
    const auto r = rig.poll_one();
    // The coil batch of function 1 comes first, then function 3 by rising address, although the
    // registers were given as state, x, door. Addresses 0 and 10 are too far apart here to share a
    // request.
    EXPECT_EQ(rig.script.requests, (std::vector<std::string>{"1@3+1", "3@0+1", "3@10+1"}));
    EXPECT_EQ(r.source, "modbus");
    EXPECT_EQ(r.machine.id, "press-1");
    EXPECT_EQ(r.machine.name, "Press");
    EXPECT_EQ(r.status.state, core::RunState::idle);
    ASSERT_EQ(r.axes.size(), 1u);
    EXPECT_EQ(r.axes[0].name, "X");
    EXPECT_DOUBLE_EQ(r.axes[0].position, 65.5);
    // The scaled value, 655 times 0.1, appears both on the axis and in metadata.
    EXPECT_DOUBLE_EQ(r.metadata.at("x").get<double>(), 65.5);
    EXPECT_EQ(r.metadata.at("door"), 1.0);
    EXPECT_EQ(r.quality, core::DataQuality::good);
    EXPECT_TRUE(r.value_quality.empty());
    EXPECT_FALSE(r.spindle.has_value());
    const auto d = rig.adapter.device_descriptors().at(0);
    EXPECT_TRUE(d.connected);
    // Counts the three metadata entries x, door and state; the axis made from x adds nothing.
    EXPECT_EQ(d.data_points, 3u);
    EXPECT_FALSE(d.last_error.has_value());
    ASSERT_TRUE(d.last_read.has_value());
    EXPECT_TRUE(d.last_read->ends_with("+00:00")) << *d.last_read;
}

TEST(ModbusAdapter, StateMappingValues) {
    struct Case {
        std::uint16_t value;
        core::RunState state;
    };
    for (const Case& c :
         {Case{1, core::RunState::running}, Case{0, core::RunState::idle}, Case{3, core::RunState::alarm}}) {
        auto state = reg("state", 0);
        state.mapping = "state";
        Rig rig({device({state})});
        rig.script.memory = {{0, c.value}};
        EXPECT_EQ(rig.poll_one().status.state, c.state) << c.value;
    }
}

TEST(ModbusAdapter, ExceptionSkipsOnlyItsBatch) {
    // Registers 0 and 1 are read as one batch, "3@0+2", so its exception fails two reads, while
    // register 20 has a batch of its own and still delivers 7.
    Rig rig({device({reg("a", 0), reg("b", 1), reg("c", 20)})});
    rig.script.replies[{3, 0}].push_back(reply_of(ModbusReply::Kind::exception, "Illegal data address"));
    rig.script.memory = {{20, 7}};
    const auto r = rig.poll_one();
    EXPECT_EQ(r.metadata.size(), 1u);
    EXPECT_EQ(r.metadata.at("c"), 7.0);
    EXPECT_EQ(rig.adapter.devices()[0].last_error,
              "2 register read(s) failed for press-1: exception Illegal data address reading fn3 @0+2");
    EXPECT_EQ(rig.script.closes, 0);
    rig.poll_one();
    // The second poll reuses the link, because an exception is a complete answer and leaves no
    // late reply to fear.
    EXPECT_EQ(rig.script.connects, 1);
}

TEST(ModbusAdapter, TimeoutFailsLaterBatchesClosesAndReconnectsWithoutWaiting) {
    Rig rig({device({reg("a", 0), reg("b", 10), reg("c", 20)})});
    // The second of three batches times out. Register 20 is then never requested, and the two lost
    // reads are b and c.
    rig.script.replies[{3, 10}].push_back(reply_of(ModbusReply::Kind::timeout));
    rig.script.memory = {{0, 5}};
    const auto r = rig.poll_one();
    EXPECT_EQ(rig.script.requests, (std::vector<std::string>{"3@0+1", "3@10+1"}));
    EXPECT_EQ(r.metadata.size(), 1u);
    EXPECT_EQ(rig.adapter.devices()[0].last_error, "2 register read(s) failed for press-1: timeout reading fn3 @10");
    EXPECT_EQ(rig.script.closes, 1);
    // The clock has not moved between the polls, so this reconnect shows that a broken read does
    // not start the back-off; only a failed connect does. The scripted time-out is used up, so all
    // three registers now answer.
    EXPECT_EQ(rig.poll_one().metadata.size(), 3u);
    EXPECT_EQ(rig.script.connects, 2);
}

TEST(ModbusAdapter, AllBatchesFailingGiveAnOfflineRecord) {
    struct Case {
        ModbusReply reply;
        std::string message;
        int closes;
    };
    const Case cases[] = {
        {reply_of(ModbusReply::Kind::timeout), "All Modbus reads failed for press-1: timeout reading fn3 @0", 1},
        {reply_of(ModbusReply::Kind::transport, "Connection reset by peer"),
         "All Modbus reads failed for press-1: read error fn3 @0: Connection reset by peer", 1},
        {reply_of(ModbusReply::Kind::exception, "Illegal function"),
         "All Modbus reads failed for press-1: exception Illegal function reading fn3 @0+1", 0},
    };
    for (const auto& c : cases) {
        Rig rig({device({reg("a", 0), reg("b", 10)})});
        rig.script.replies[{3, 0}].push_back(c.reply);
        // An exception does not end the loop, so the second batch needs its own failing reply.
        // After a time-out or transport error the second batch is never sent.
        if (c.reply.kind == ModbusReply::Kind::exception) rig.script.replies[{3, 10}].push_back(c.reply);
        const auto r = rig.poll_one();
        EXPECT_EQ(r.status.state, core::RunState::offline);
        EXPECT_EQ(r.quality, core::DataQuality::bad);
        EXPECT_EQ(r.metadata.at("error"), c.message);
        EXPECT_EQ(rig.adapter.devices()[0].last_error, c.message);
        EXPECT_FALSE(rig.adapter.devices()[0].connected);
        EXPECT_EQ(rig.script.closes, c.closes) << c.message;
    }
}

TEST(ModbusAdapter, ShortResponseAndMissingStateMarkStateBad) {
    auto state = reg("state", 10);
    state.mapping = "state";
    // A uint32 needs two words and the scripted reply holds one, so decoding fails although the
    // request itself was answered.
    Rig rig({device({reg("a", 0, "uint32"), state})});
    ModbusReply one_word;
    one_word.words = {1};
    rig.script.replies[{3, 0}].push_back(one_word);
    rig.script.replies[{3, 10}].push_back(reply_of(ModbusReply::Kind::exception, "Illegal data address"));
    rig.script.memory = {};
    auto r = rig.poll_one();
    // Nothing fitted: offline, quoting the first problem.
    EXPECT_EQ(r.metadata.at("error"), "All Modbus reads failed for press-1: short response for 'a'");

    Rig other({device({reg("a", 0), state})});
    other.script.replies[{3, 10}].push_back(reply_of(ModbusReply::Kind::timeout));
    r = other.poll_one();
    EXPECT_EQ(r.status.state, core::RunState::unknown);
    // Register a was read, so the record as a whole stays good and the loss shows at the path of
    // the state alone.
    EXPECT_EQ(r.quality, core::DataQuality::good);
    EXPECT_EQ(r.value_quality, (core::ValueQualityMap{{"status.state", core::DataQuality::bad}}));
}

TEST(ModbusAdapter, NanIsStoredAsNullAndCounts) {
    Rig rig({device({reg("f", 0, "float")})});
    // Together the two words form the float bits 0x7FC00000, which is a NaN.
    rig.script.memory = {{0, 0x7FC0}, {1, 0}};
    const auto r = rig.poll_one();
    EXPECT_TRUE(r.metadata.at("f").is_null());
    EXPECT_EQ(rig.adapter.devices()[0].data_points, 1u);
}

TEST(ModbusAdapter, InvalidConfigNeverConnects) {
    auto d = device({});
    Rig rig({d});
    const auto r = rig.poll_one();
    EXPECT_EQ(r.metadata.at("error"), "Invalid modbus config for press-1: modbus device 'press-1' has no registers");
    EXPECT_EQ(rig.script.connects, 0);
}

TEST(ModbusAdapter, ConnectBackoffRunsOneTwoFourUpToThirtySeconds) {
    Rig rig({device({reg("a", 0)})});
    const std::string refused = "Connect failed for press-1: Connection refused";
    // Seven gaps take eight attempts, so ten failures are enough to keep every connect in the loop
    // failing.
    for (int i = 0; i < 10; ++i) rig.script.connect_failures.push_back(refused);
    std::vector<long long> gaps;
    auto last_attempt = rig.clock.now();
    int seen = 0;
    while (gaps.size() < 7) {
        const auto r = rig.poll_one();
        EXPECT_EQ(r.metadata.at("error"), refused);
        // Most polls fall inside a wait: they repeat the refused text without a connect. A gap is
        // noted when the connect count changes, and the first attempt has no earlier one to
        // measure from.
        if (rig.script.connects != seen) {
            if (seen > 0)
                gaps.push_back(std::chrono::duration_cast<milliseconds>(rig.clock.now() - last_attempt).count());
            seen = rig.script.connects;
            last_attempt = rig.clock.now();
        }
        // Every expected wait is a multiple of 500 ms, so the polls land exactly on the end of
        // each wait.
        rig.clock.advance(milliseconds(500));
    }
    // The wait doubles from one second; the step after 16 would be 32 and is held at 30.
    EXPECT_EQ(gaps, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    // The first success ends the back-off.
    rig.script.connect_failures.clear();
    // Thirty seconds is the longest wait, so after this step the next poll is certain to dial.
    rig.clock.advance(milliseconds(30000));
    EXPECT_EQ(rig.poll_one().metadata.count("a"), 1u);
    EXPECT_EQ(rig.adapter.devices()[0].backoff.failures(), 0u);
}

TEST(ModbusAdapter, BackoffWithoutStoredErrorNamesTheDevice) {
    Rig rig({device({reg("a", 0)})});
    rig.script.connect_failures.push_back("Timeout connecting to press-1");
    rig.poll_one();
    // devices() gives const access, so the cast is needed to clear the text and reach the fallback
    // message of ensure_link().
    auto& d = const_cast<ModbusDeviceState&>(rig.adapter.devices()[0]);
    d.last_error.reset();
    EXPECT_EQ(rig.poll_one().metadata.at("error"), "Reconnect backoff for press-1");
    // The clock stands still, so the second poll falls within the first wait and must not dial.
    EXPECT_EQ(rig.script.connects, 1);
}

TEST(ModbusAdapter, DevicesAreReadOnTheirOwnInterval) {
    auto fast = device({reg("a", 0)});
    fast.interval_ms = 1000;
    auto slow = device({reg("a", 0)});
    slow.id = "slow";
    slow.interval_ms = 5000;
    Rig rig({fast, slow});
    std::vector<std::size_t> counts;
    for (int tick = 0; tick < 6; ++tick) {
        counts.push_back(rig.adapter.poll()->size());
        rig.clock.advance(milliseconds(1000));
    }
    // The ticks are at 0 to 5 seconds. The fast device is due at each of them, the slow one at 0
    // and again at 5.
    EXPECT_EQ(counts, (std::vector<std::size_t>{2, 1, 1, 1, 1, 2}));
}

// An interval or time-out of centuries, or "no limit", is held to the
// clock's range rather than wrapped: the device is not due again an hour
// later, and its connect gets all that time.
TEST(ModbusAdapter, HugeIntervalsAndTimeoutsDoNotWrap) {
    // Even the smallest, 10^13 ms or about 317 years, is 10^19 ns and exceeds a signed 64-bit
    // count of nanoseconds, which ends near 9.2 * 10^18.
    const std::uint64_t huge[] = {UINT64_MAX, std::uint64_t{1} << 63, 10'000'000'000'000};
    for (const std::uint64_t ms : huge) {
        SCOPED_TRACE(ms);
        auto d = device({reg("a", 0)});
        d.interval_ms = ms;
        d.timeout_ms = ms;
        Rig rig({d});
        // The first poll reads the device whatever its interval, because it has no earlier poll to
        // measure from.
        EXPECT_EQ(rig.adapter.poll()->size(), 1u);
        rig.clock.advance(std::chrono::hours(1));
        EXPECT_TRUE(rig.adapter.poll()->empty());
        ASSERT_EQ(rig.script.connect_timeouts.size(), 1u);
        // A year is a loose lower bound: a wrapped value would come out negative or arbitrary,
        // while the exact limit depends on the clock's type.
        EXPECT_GT(rig.script.connect_timeouts[0], std::chrono::hours(24 * 365));
    }
}

TEST(ModbusAdapter, DescriptorAggregatesDevicesAndStopCloses) {
    auto a = device({reg("a", 0)});
    auto b = device({});
    b.id = "broken";
    // The device without registers comes first, so its configuration error becomes the adapter's
    // last_error even though the second device reads well.
    Rig rig({b, a}, "rt:modbus:x");
    rig.adapter.poll();
    const auto desc = rig.adapter.descriptor();
    EXPECT_EQ(desc.id, "rt:modbus:x");
    EXPECT_EQ(desc.source, "modbus");
    EXPECT_TRUE(desc.connected);
    EXPECT_EQ(desc.data_points, 1u);
    EXPECT_EQ(desc.last_error, "Invalid modbus config for broken: modbus device 'broken' has no registers");
    ASSERT_TRUE(rig.adapter.stop().has_value());
    // One close for two devices, because the broken one never had a link.
    EXPECT_EQ(rig.script.closes, 1);
    EXPECT_FALSE(rig.adapter.descriptor().connected);
}

TEST(ModbusAdapter, TcpAddressBracketsBareIpv6) {
    struct Case {
        std::string host;
        std::string address;
    };
    // The cases cover blanks to trim, a bare IPv6 host, one already bracketed and a plain name. No
    // port is set here, so 502 is the default of ModbusDevice.
    for (const Case& c : {Case{" 10.0.0.9 ", "10.0.0.9:502"}, Case{"fe80::1", "[fe80::1]:502"},
                          Case{"[fe80::1]", "[fe80::1]:502"}, Case{"plc.local", "plc.local:502"}}) {
        auto d = device({});
        d.host = c.host;
        EXPECT_EQ(modbus_tcp_address(d), c.address);
    }
}

}  // namespace
}  // namespace kelm::sources::modbus
