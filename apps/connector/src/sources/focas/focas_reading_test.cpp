#include "sources/focas/focas_reading.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "focas/client.hpp"
#include "focas/simulator.hpp"

namespace kelm::sources::focas {
namespace {

namespace proto = kelm::focas;

TEST(FocasConversions, AxisNamesFromBytes) {
    struct Case {
        std::uint8_t name;
        std::optional<std::uint8_t> suffix;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {'X', std::nullopt, "X"},
             {'X', '1', "X1"},
             {'Y', ' ', "Y"},   // a blank suffix is no suffix
             {'Z', 0x7f, "Z"},  // nor is DEL
             {0xC4, '1',
              "\xC3\x84"
              "1"},  // Latin-1 name byte
             {0, 'A', ""},
         }) {
        EXPECT_EQ(axis_name_from_bytes(c.name, c.suffix), c.want) << int(c.name);
    }
}

TEST(FocasConversions, NumbersAndAxisMaps) {
    EXPECT_EQ(optional_number_value(1.5), nlohmann::json(1.5));
    EXPECT_TRUE(optional_number_value(std::nullopt).is_null());
    EXPECT_TRUE(optional_number_value(std::nan("")).is_null());
    EXPECT_TRUE(optional_number_value(std::numeric_limits<double>::infinity()).is_null());
    // Stops at the shorter list; a repeated name keeps the later value.
    EXPECT_EQ(axis_value_map({"X", "Y", "X"}, {1.0, std::nullopt, 3.0, 4.0}),
              nlohmann::json::parse(R"({"X":3.0,"Y":null})"));
    EXPECT_EQ(axis_value_map({"X", "Y"}, {2.0}), nlohmann::json::parse(R"({"X":2.0})"));
}

TEST(FocasConversions, AlarmTypeCodes) {
    EXPECT_EQ(alarm_type_code(0), "SW");
    EXPECT_EQ(alarm_type_code(3), "PS");
    EXPECT_EQ(alarm_type_code(15), "PC");
    EXPECT_EQ(alarm_type_code(16), "?");
    EXPECT_EQ(alarm_type_code(std::nullopt), "?");
}

// A simulator on loopback standing still (no demo program, no clock), so
// values stay exactly as a test sets them.
class NativeReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = proto::start_focas_simulator(proto::SimulatorConfig{.run_demo = false, .ticking = false});
        ASSERT_TRUE(started) << started.error();
        sim_ = std::move(*started);
    }

    ReadOutcome read(const FocasDevice& device) {
        // The limits only end a read that never answers; a loaded sanitizer
        // build may take seconds for one the simulator does answer.
        auto client = proto::FocasClient::open("127.0.0.1", sim_->port(), 60000, 60000, false);
        EXPECT_TRUE(client);
        if (!client) return std::unexpected("open failed");
        auto out = native_read(**client, device);
        (void)(*client)->close();
        return out;
    }

    std::unique_ptr<proto::SimulatorHandle> sim_;
};

TEST_F(NativeReadTest, ReadsStatusPositionsMacrosWithoutAlarms) {
    sim_->with_state([](proto::SimState& s) {
        s.macros[100] = 12.5;
        s.macros.erase(101);
        s.run = 3;
        s.actual_spindle = s.commanded_spindle = 1200;
    });
    FocasDevice device{.id = "m1", .macros = {100, 101}};
    auto r = read(device);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->run, 3);
    EXPECT_EQ(r->alarm, 0);
    // The control reports 3 controlled axes, limiting the 8 asked for.
    ASSERT_EQ(r->axes.size(), 3u);
    EXPECT_EQ(r->axes[0].unit, "mm");
    // A running spindle wanders a little around its command.
    ASSERT_TRUE(r->spindle_speed);
    EXPECT_NEAR(*r->spindle_speed, 1200.0, 5.0);
    EXPECT_EQ(r->extra["machine_position"].size(), 3u);
    EXPECT_TRUE(r->extra.contains("relative_position"));
    EXPECT_TRUE(r->extra.contains("distance_to_go"));
    EXPECT_TRUE(r->extra.contains("servo_load"));
    EXPECT_TRUE(r->extra.contains("program_number"));
    // An unset macro reads as no value.
    EXPECT_EQ(r->extra["macros"], nlohmann::json::parse(R"({"100":12.5,"101":null})"));
    // No alarm condition: no alarm request.
    EXPECT_FALSE(r->extra.contains("alarms"));
    EXPECT_TRUE(r->alarms.empty());
    EXPECT_TRUE(r->read_warnings.empty()) << r->read_warnings.front();
}

TEST_F(NativeReadTest, AxisCountFollowsMaxAxes) {
    struct Case {
        std::uint16_t max_axes;
        std::size_t want;
    };
    for (const auto& c : std::vector<Case>{{0, 1}, {2, 2}, {40, 3}}) {
        auto r = read(FocasDevice{.id = "m", .max_axes = c.max_axes});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->axes.size(), c.want) << c.max_axes;
    }
    sim_->with_state([](proto::SimState& s) { s.axes_text = " 0 "; });
    auto r = read(FocasDevice{.id = "m", .max_axes = 40});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->axes.size(),
              sim_->with_state([](proto::SimState& s) { return std::min<std::size_t>(s.axes.size(), 32); }));
}

TEST_F(NativeReadTest, AlarmsAreReadWhenSignalled) {
    sim_->with_state([](proto::SimState& s) { s.alarms = {{1001, 3, 1, "  SPINDLE OVERLOAD "}, {2002, 99, 0, ""}}; });
    auto r = read(FocasDevice{.id = "m"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->alarm, 1);
    ASSERT_EQ(r->alarms.size(), 2u);
    EXPECT_EQ(r->alarms[0].number, 1001);
    EXPECT_EQ(r->alarms[0].type, "PS");
    EXPECT_EQ(r->alarms[0].axis, 1);
    EXPECT_EQ(r->extra["alarms"][0]["number"], 1001);
    EXPECT_EQ(r->extra["alarms"][0]["type"], "PS");
}

TEST(NativePollTask, UnreachableControlFailsWithTheClientText) {
    // A port nothing listens on: take a free one from a simulator, then stop it.
    auto started = proto::start_focas_simulator(proto::SimulatorConfig{.run_demo = false, .ticking = false});
    ASSERT_TRUE(started);
    const auto port = (*started)->port();
    proto::stop_focas_simulator(**started);
    auto flag = std::make_shared<std::atomic<bool>>(true);
    auto r = native_poll_task(FocasDevice{.id = "m", .timeout_ms = 500}, "127.0.0.1", port, std::chrono::seconds(11),
                              std::make_shared<BusyGuard>(flag));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    // The guard went with the session thread.
    for (int i = 0; i < 200 && flag->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(flag->load());
}

TEST(FocasDeadline, FormatsWholeSeconds) {
    EXPECT_EQ(format_seconds(std::chrono::seconds(16)), "16s");
}

}  // namespace
}  // namespace kelm::sources::focas
