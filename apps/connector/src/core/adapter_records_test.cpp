/*
 * Checks the helpers that fill records for source adapters: the fallback machine id, the record
 * for a failed read and the mapping of one numeric reading by target name. The tests share no
 * fixture or state, so they can run in any order. Mapping results are compared as a whole
 * MappedReading, so a value that lands in an extra field fails a case too.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/machine_record.hpp"

namespace kelm::core {
namespace {

TEST(AdapterRecords, MachineIdOrUnknown) {
    EXPECT_EQ(machine_id_or_unknown(""), "unknown");
    // Only an empty id is replaced. Nothing is trimmed, so a single space counts as configured.
    EXPECT_EQ(machine_id_or_unknown(" "), " ");
    EXPECT_EQ(machine_id_or_unknown("M1"), "M1");
}

TEST(AdapterRecords, OfflineRecordStandsForAFailedRead) {
    // The record is stamped inside the call, so two clock readings bracket it; the bounds are
    // inclusive because readings may be equal.
    const Instant before = Instant::now();
    const auto r = offline_record("modbus", "", std::string(), "connection refused");
    const Instant after = Instant::now();
    EXPECT_EQ(r.source, "modbus");
    EXPECT_EQ(r.machine.id, "unknown");
    // A name that is present but empty stays present, unlike an empty id, which becomes "unknown".
    ASSERT_TRUE(r.machine.name.has_value());
    EXPECT_EQ(*r.machine.name, "");
    EXPECT_EQ(r.status, (TelemetryStatus{std::nullopt, std::nullopt, RunState::offline}));
    EXPECT_EQ(r.quality, DataQuality::bad);
    EXPECT_TRUE(r.axes.empty());
    EXPECT_FALSE(r.spindle.has_value());
    EXPECT_TRUE(r.value_quality.empty());
    ASSERT_EQ(r.metadata.size(), 1u);
    EXPECT_EQ(r.metadata.at("error"), nlohmann::json("connection refused"));
    // Stamped when built.
    EXPECT_LE(before, r.timestamp);
    EXPECT_LE(r.timestamp, after);

    const auto named = offline_record("opcua", "M7", std::nullopt, "");
    EXPECT_EQ(named.machine.id, "M7");
    EXPECT_FALSE(named.machine.name.has_value());
    EXPECT_EQ(named.metadata.at("error"), nlohmann::json(""));
    const std::string text = encode_record_json(named).value();
    // The first 71 characters end right after the "source" key, so the changing timestamp stays
    // out of the comparison. The unset name leaves no key, while the empty error text is kept.
    EXPECT_EQ(text.substr(0, 71), R"({"machine":{"id":"M7"},"metadata":{"error":""},"quality":"bad","source")");
}

TEST(AdapterRecords, MappedStateFromNumericReading) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double reading;
        RunState state;
    };
    // Running needs exactly 1.0 and alarm at least 2.0, so 1.5 and 1.9999 fall between them to
    // idle. NaN fails both comparisons and is idle too, while plus infinity passes the second and
    // is an alarm.
    const Case cases[] = {
        {0.0, RunState::idle},  {-0.0, RunState::idle}, {1.0, RunState::running}, {2.0, RunState::alarm},
        {7.5, RunState::alarm}, {inf, RunState::alarm}, {1.5, RunState::idle},    {0.5, RunState::idle},
        {-1.0, RunState::idle}, {nan, RunState::idle},  {-inf, RunState::idle},   {1.9999, RunState::idle},
    };
    for (const auto& c : cases) {
        const auto m = apply_mapped_value("state", c.reading, "item", std::nullopt);
        EXPECT_EQ(m, (MappedReading{std::nullopt, std::nullopt, c.state})) << c.reading;
    }
}

TEST(AdapterRecords, MappedTargets) {
    struct Case {
        std::string_view target;
        std::optional<std::string_view> axis_name;
        MappedReading expect;
    };
    // Targets match by exact spelling and case; others give an empty result. An absent axis name
    // falls back to the item name "X1", but an empty one that is present is kept.
    const Case cases[] = {
        {"spindleSpeed", std::nullopt, {-12.0, std::nullopt, std::nullopt}},
        {"position", std::nullopt, {std::nullopt, TelemetryAxesItem{"X1", -12.0, "mm"}, std::nullopt}},
        {"position", "X", {std::nullopt, TelemetryAxesItem{"X", -12.0, "mm"}, std::nullopt}},
        {"position", "", {std::nullopt, TelemetryAxesItem{"", -12.0, "mm"}, std::nullopt}},
        {"SpindleSpeed", std::nullopt, {}},
        {"spindle_speed", std::nullopt, {}},
        {"Position", "X", {}},
        {"State", std::nullopt, {}},
        {"", std::nullopt, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_mapped_value(c.target, -12.0, "X1", c.axis_name), c.expect) << c.target;
    // A speed or a position the record could not carry (a device's NaN or
    // infinity) is left out; the record stays readable.
    for (const double reading : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        SCOPED_TRACE(reading);
        EXPECT_EQ(apply_mapped_value("spindleSpeed", reading, "s", std::nullopt), MappedReading{});
        EXPECT_EQ(apply_mapped_value("position", reading, "X1", "X"), MappedReading{});
    }
}

}  // namespace
}  // namespace kelm::core
