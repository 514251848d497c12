/*
 * Drives the preprocessor through its public calls and checks what comes out, with small builders
 * supplying readings and configurations. The first tests cover the deadband, the next the time
 * windows and the bounds on held state, and the last ones the two-step calls for a queue that may
 * refuse, and the metadata collector. State builds up inside a `Preprocessor`, so the order of
 * `process` calls within a test is part of its meaning, and a fresh instance starts each scenario.
 * The suppression counter is shared by all instances, so tests compare its growth over a stretch
 * of calls rather than its value.
 */
#include "sinks/push/preprocess.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/health_counters.hpp"

namespace kelm::sinks::push {
namespace {

using core::CanonicalMachineData;
using core::RunState;

// This is a whole multiple of 60'000, so it is itself the start of a 60-second window: an offset
// of 50'000 stays in that window and 62'000 falls two seconds into the next.
const std::int64_t k10h = 1714557600000;  // 2024-05-01T10:00:00Z

// Carries no axis, spindle or metadata, so neither tool finds a number in it until a test adds
// one. The record's own source "src" differs from the source name the tests pass to `process`,
// which shows which of the two a summary carries.
CanonicalMachineData record(std::int64_t ms = k10h, RunState state = RunState::running) {
    CanonicalMachineData r;
    r.source = "src";
    r.machine = {"m-1", "Mill"};
    r.status.state = state;
    r.timestamp = core::Instant::from_unix_millis(ms);
    return r;
}

// The time stays fixed because the deadband compares values and status, not timestamps. The value
// is followed under the tag "axis.X.position".
CanonicalMachineData with_axis(double position, RunState state = RunState::running) {
    CanonicalMachineData r = record(k10h, state);
    r.axes.push_back({"X", position, "mm"});
    return r;
}

// Leaves the per-tag overrides empty and the aggregation off, so a result depends on these two
// thresholds alone.
PreProcessConfig deadband(std::optional<double> abs, std::optional<double> pct) {
    return PreProcessConfig{DeadbandConfig{abs, pct, {}}, std::nullopt};
}

// The counter belongs to the process, so read it before and after the calls of interest and use
// the difference; other tests and instances add to it too.
std::uint64_t suppressed_total() {
    return core::health_counters().get(core::HealthCounter::preprocess_suppressed_total);
}

// An override replaces the threshold it sets and inherits the other: "spindle.speed" takes 10.0 as
// absolute and keeps the general 2.0 percent. An empty configuration yields a rule with no
// threshold at all.
TEST(DeadbandRules, PerTagOverridesEachThresholdAlone) {
    DeadbandConfig d{0.5, 2.0, {{"spindle.speed", {10.0, std::nullopt}}, {"spindle.load", {std::nullopt, 5.0}}}};
    EXPECT_EQ(d.rule_for("axis.X.position"), (DeadbandRule{0.5, 2.0}));
    EXPECT_EQ(d.rule_for("spindle.speed"), (DeadbandRule{10.0, 2.0}));
    EXPECT_EQ(d.rule_for("spindle.load"), (DeadbandRule{0.5, 5.0}));
    EXPECT_EQ(DeadbandConfig{}.rule_for("x"), (DeadbandRule{}));
}

// One axis, the status never changing after the first record: which values
// go out.
TEST(Deadband, ValuesThatPassAgainstTheLastSent) {
    // If this value were remembered, each later difference would also be not-a-number, would reach
    // no threshold, and the tag would stay silent. The last case therefore expects the 5 after it
    // to go out and become the reference.
    const double nan = std::nan("");
    const struct {
        const char* name;
        std::optional<double> abs;
        std::optional<double> pct;
        std::vector<double> values;
        std::vector<bool> sent;
    } cases[] = {
        {"drift adds up from the last sent", 0.5, std::nullopt, {10.0, 10.4, 10.6, 10.9, 11.2}, {1, 0, 1, 0, 1}},
        {"percent of the last sent", std::nullopt, 1.0, {200, 201.9, 202}, {1, 0, 1}},
        {"percent from zero", std::nullopt, 1.0, {0, 0.001}, {1, 1}},
        {"negative values", 0.5, std::nullopt, {-10, -10.4, -9.5}, {1, 0, 1}},
        {"absolute zero: any change", 0.0, std::nullopt, {5, 5, 5.0001}, {1, 0, 1}},
        {"either threshold suffices", 100.0, 1.0, {1000, 1009, 1011}, {1, 0, 1}},
        {"no threshold: everything, nothing kept", std::nullopt, std::nullopt, {1, 1, 1}, {1, 1, 1}},
        {"a value that is not a number is never held on to", 0.5, std::nullopt, {nan, 5, 5.1, 6}, {1, 1, 0, 1}},
    };
    // Thresholds are inclusive and measured from the last value sent, not the last seen. With 0.5,
    // 10.4 stays back, 10.6 passes and becomes the reference, 10.9 is 0.3 away, and 11.2 passes at
    // 0.6. With 1 percent of 200, 201.9 stays back and exactly 202 passes. A threshold of 0 still
    // holds an equal value back, although a difference of 0 would reach it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Preprocessor p(deadband(c.abs, c.pct));
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            const auto out = p.process("plant", with_axis(c.values[i]));
            // The axis is the record's sole number and the status stays the same after the first
            // record, so holding the value back leaves nothing to send and the output is empty.
            EXPECT_EQ(out.size(), c.sent[i] ? 1u : 0u) << i;
            if (!out.empty()) {
                ASSERT_EQ(out[0].axes.size(), 1u);
                // Not-a-number is unequal even to itself, so comparing it would fail although the
                // right value came through.
                if (!std::isnan(c.values[i])) {
                    EXPECT_EQ(out[0].axes[0].position, c.values[i]);
                }
            }
        }
    }
}

// The value 1.5 is 0.5 from the 1 first sent and is held back for that machine. The same value
// goes out under another source name or another machine id, because each pair has its own last
// value and status.
TEST(Deadband, MachinesAndSourcesAreKeptApart) {
    Preprocessor p(deadband(1.0, std::nullopt));
    EXPECT_EQ(p.process("plant", with_axis(1)).size(), 1u);
    EXPECT_EQ(p.process("plant", with_axis(1.5)).size(), 0u);
    EXPECT_EQ(p.process("other", with_axis(1.5)).size(), 1u);
    auto m2 = with_axis(1.5);
    m2.machine.id = "m-2";
    EXPECT_EQ(p.process("plant", m2).size(), 1u);
}

// Machine ids, tag names and source names come from outside: a "|" in one of
// them must not make two machines share a last value.
TEST(Deadband, SeparatorsInsideNamesKeepMachinesApart) {
    // Joined plainly with "|", both sides of the first case would read
    // "plant|m|axis.p|axis.q.position", and both machines of the second "plant|m|x". The second
    // value, 10.5, lies within 1.0 of the first, so a shared key would show as a suppressed value.
    const struct {
        const char* name;
        std::string first_source, first_machine, first_axis;
        std::string second_source, second_machine, second_axis;
    } cases[] = {
        {"machine id and axis name", "plant", "m|axis.p", "q", "plant", "m", "p|axis.q"},
        {"source and machine id", "plant|m", "x", "X", "plant", "m|x", "X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Preprocessor p(deadband(1.0, std::nullopt));
        auto first = record();
        first.machine.id = c.first_machine;
        first.axes.push_back({c.first_axis, 10.0, "mm"});
        ASSERT_EQ(p.process(c.first_source, first).size(), 1u);
        auto second = record();
        second.machine.id = c.second_machine;
        second.axes.push_back({c.second_axis, 10.5, "mm"});
        const auto out = p.process(c.second_source, second);
        ASSERT_EQ(out.size(), 1u);
        // The record count is not enough here: a machine seen for the first time sends its record
        // for the new status even when its axis was dropped. A last value shared between tags
        // shows up in the axis count.
        EXPECT_EQ(out[0].axes.size(), 1u);
    }
}

TEST(Deadband, StatusChangeSendsOnlyWhatMoved) {
    Preprocessor p(deadband(1.0, std::nullopt));
    auto first = with_axis(10);
    first.axes.push_back({"Y", 20, "mm"});
    ASSERT_EQ(p.process("plant", first).size(), 1u);

    const auto before = suppressed_total();
    // X moves by 0.2 and is dropped, Y moves by 5 and stays. The new status carries the record
    // out, but does not bring unmoved values along.
    auto alarm = with_axis(10.2, RunState::alarm);
    alarm.axes.push_back({"Y", 25, "mm"});
    alarm.quality = core::DataQuality::uncertain;
    alarm.value_quality["axis.Y.position"] = core::DataQuality::bad;
    const auto out = p.process("plant", alarm);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].axes.size(), 1u);
    EXPECT_EQ(out[0].axes[0].name, "Y");
    EXPECT_EQ(out[0].status.state, RunState::alarm);
    EXPECT_EQ(out[0].quality, core::DataQuality::uncertain);
    EXPECT_EQ(out[0].value_quality, alarm.value_quality);
    EXPECT_EQ(out[0].timestamp, alarm.timestamp);
    EXPECT_EQ(suppressed_total() - before, 1u);

    // Unchanged status, nothing moved: the whole record stays back.
    const auto quiet_before = suppressed_total();
    // X is measured from 10, since 10.2 was never sent, and Y from the 25 that was. The
    // differences of 0.3 and 0.5 both stay below 1.0, which gives the two suppressed values
    // counted below.
    auto quiet = with_axis(10.3, RunState::alarm);
    quiet.axes.push_back({"Y", 25.5, "mm"});
    EXPECT_TRUE(p.process("plant", quiet).empty());
    EXPECT_EQ(suppressed_total() - quiet_before, 2u);
}

TEST(Deadband, RecordWithoutNumbersAlwaysGoes) {
    Preprocessor p(deadband(1.0, std::nullopt));
    auto r = record();
    r.metadata["note"] = "text";
    r.metadata["flags"] = nlohmann::json::array({1, 2});
    // The first record would go for its new status anyway; the two repeats are the real check.
    // Text and arrays are not tested by the deadband, so nothing was suppressed and there is no
    // reason to hold the record back.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.process("plant", r).size(), 1u);
}

TEST(Deadband, SpindleGoesWholeWhenEitherValueMoved) {
    Preprocessor p(deadband(1.0, std::nullopt));
    auto r = record();
    // The load comes first and the speed second in this initialiser.
    r.spindle = core::TelemetrySpindle{50.0, 1000.0};
    ASSERT_EQ(p.process("plant", r).size(), 1u);

    // The load moves by 5 and passes, the speed by 0.5 and does not. Both are sent, since the
    // spindle is kept or dropped as one piece.
    r.spindle = core::TelemetrySpindle{55.0, 1000.5};
    auto out = p.process("plant", r);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].spindle);
    EXPECT_EQ(out[0].spindle->speed, 1000.5);
    EXPECT_EQ(out[0].spindle->load, 55.0);

    // The speed went out with the load but did not pass itself: its last
    // sent value is still 1000.
    r.spindle = core::TelemetrySpindle{55.2, 1000.8};
    EXPECT_TRUE(p.process("plant", r).empty());
    // Measured from 1000 the speed has moved by exactly 1.0 and passes. Had the 1000.5 that
    // travelled with the load become the reference, the difference would be 0.5 and the record
    // would stay back.
    r.spindle = core::TelemetrySpindle{55.2, 1001.0};
    EXPECT_EQ(p.process("plant", r).size(), 1u);
}

TEST(Deadband, MetadataNumbersDownToTheSixthLevel) {
    Preprocessor p(deadband(1.0, std::nullopt));
    // The number "n" sits inside six nested objects, "deep" to "f", and is tested. The object "g"
    // would be the seventh, so its "m" is neither tested nor removed.
    const auto meta = nlohmann::json::parse(
        R"({"temp":20,"empty":{},"label":"a","deep":{"b":{"c":{"d":{"e":{"f":{"n":1,"g":{"m":1}}}}}}}})");
    auto r = with_axis(0);
    for (const auto& [k, v] : meta.items()) r.metadata[k] = v;
    auto first = p.process("plant", r);
    ASSERT_EQ(first.size(), 1u);
    // An object without content is dropped even from a first record, where every number passes.
    EXPECT_FALSE(first[0].metadata.contains("empty"));
    EXPECT_EQ(first[0].metadata.at("label"), "a");

    r.axes[0].position = 5;  // moves, so the copy is sent
    auto out = p.process("plant", r);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].metadata.contains("temp"));
    EXPECT_EQ(out[0].metadata.at("label"), "a");
    const auto& f = out[0].metadata.at("deep")["b"]["c"]["d"]["e"]["f"];
    EXPECT_FALSE(f.contains("n")) << "level 6 is tested";
    EXPECT_EQ(f["g"]["m"], 1) << "level 7 is left alone";

    // When only level-7 numbers remain nothing is examined there; a moved
    // metadata number alone sends the record.
    r.metadata["temp"] = 22;
    // The axis still stands at the 5 last sent and the status is unchanged, so the move of "temp"
    // from 20 to 22 is what sends this record, without its axis.
    out = p.process("plant", r);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].metadata.at("temp"), 22);
    EXPECT_TRUE(out[0].axes.empty());
}

TEST(Deadband, EmptiedObjectsLeaveTheCopy) {
    Preprocessor p(deadband(1.0, std::nullopt));
    auto r = with_axis(0);
    r.metadata["env"] = {{"t", 1}, {"h", 2}};
    ASSERT_EQ(p.process("plant", r).size(), 1u);
    // Moving the axis gets a copy sent whose contents can be examined. Both numbers in "env" are
    // unmoved and removed, and the object they leave empty must go with them.
    r.axes[0].position = 3;
    const auto out = p.process("plant", r);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].metadata.contains("env"));
}

// Leaves the deadband off, so a record missing from the output was held back by the aggregation
// mode and not by a threshold.
PreProcessConfig aggregation(AggregationMode mode, std::uint64_t interval_secs = 60) {
    return PreProcessConfig{std::nullopt, AggregationConfig{interval_secs, mode}};
}

// Each record brings two tags, "axis.X.position" with x and "metadata.temp" with 20 + x, so a
// summary can be checked for both kinds of value at once.
CanonicalMachineData at(std::int64_t offset_ms, double x, RunState state = RunState::running) {
    auto r = record(k10h + offset_ms, state);
    r.axes.push_back({"X", x, "mm"});
    r.metadata["temp"] = 20 + x;
    return r;
}

TEST(Aggregation, LaterWindowClosesTheOpenOne) {
    for (const auto mode : {AggregationMode::raw, AggregationMode::both}) {
        Preprocessor p(aggregation(mode));
        auto first = at(5000, 1);
        first.quality = core::DataQuality::uncertain;
        EXPECT_EQ(p.process("plant", first).size(), 1u);
        auto second = at(50'000, 3, RunState::idle);
        second.quality = core::DataQuality::good;
        EXPECT_EQ(p.process("plant", second).size(), 1u);
        // The first two records share the window from 0 to 60 seconds; this one, at 62 seconds,
        // closes it and opens the next. Its value 10 must not enter the summary, whose maximum
        // stays 3. The summary comes first in the output, ahead of the record that caused it.
        const auto out = p.process("plant", at(62'000, 10));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[1].axes.at(0).position, 10);

        const CanonicalMachineData& agg = out[0];
        // A summary is stamped with the start of its window, not with the time of the record that
        // closed it.
        EXPECT_EQ(agg.timestamp, core::Instant::from_unix_millis(k10h));
        EXPECT_EQ(agg.source, "src");
        EXPECT_EQ(agg.machine, (core::MachineRef{"m-1", "Mill"}));
        // The status is that of the last record folded in, but the quality is not: "uncertain"
        // from the first record survives the later "good".
        EXPECT_EQ(agg.status.state, RunState::idle);
        EXPECT_EQ(agg.quality, core::DataQuality::uncertain);
        EXPECT_TRUE(agg.axes.empty());
        EXPECT_FALSE(agg.spindle);
        EXPECT_EQ(agg.metadata.size(), 1u);
        const auto& a = agg.metadata.at("aggregate");
        EXPECT_EQ(a.at("window_start_ms"), k10h);
        EXPECT_EQ(a.at("window_end_ms"), k10h + 60'000);
        EXPECT_EQ(a.at("interval_secs"), 60);
        EXPECT_EQ(a.at("tags"), nlohmann::json::parse(R"({
            "axis.X.position": {"min": 1.0, "max": 3.0, "avg": 2.0, "count": 2},
            "metadata.temp": {"min": 21.0, "max": 23.0, "avg": 22.0, "count": 2}})"));
    }
}

// The record at 62 seconds opens the window that starts at 60. The one at 30 seconds neither
// closes it nor opens an earlier one, but is folded in, giving a count of 2 and a maximum of 5.
TEST(Aggregation, LateRecordsCountTowardTheOpenWindow) {
    Preprocessor p(aggregation(AggregationMode::raw));
    p.process("plant", at(62'000, 1));
    p.process("plant", at(30'000, 5));  // belongs to the window already closed
    const auto out = p.process("plant", at(121'000, 0));
    ASSERT_EQ(out.size(), 2u);
    const auto& a = out[0].metadata.at("aggregate");
    EXPECT_EQ(a.at("window_start_ms"), k10h + 60'000);
    EXPECT_EQ(a.at("tags").at("axis.X.position").at("count"), 2);
    EXPECT_EQ(a.at("tags").at("axis.X.position").at("max"), 5.0);
}

TEST(Aggregation, AggModeSendsOnlySummariesAndStatusChanges) {
    Preprocessor p(aggregation(AggregationMode::agg));
    EXPECT_EQ(p.process("plant", at(1000, 1)).size(), 1u) << "the first status counts as a change";
    const auto before = suppressed_total();
    EXPECT_TRUE(p.process("plant", at(2000, 2)).empty());
    // The record held an axis and a metadata number, yet counts once: in this mode the whole
    // record is what is suppressed.
    EXPECT_EQ(suppressed_total() - before, 1u);
    const auto changed = p.process("plant", at(3000, 3, RunState::alarm));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].axes.at(0).position, 3);
    // This record closes the window, but its status equals the last one, so the summary goes out
    // alone.
    const auto out = p.process("plant", at(61'000, 4, RunState::alarm));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].metadata.contains("aggregate"));
}

TEST(Aggregation, WindowEdgesAndOddValues) {
    // One-second windows for an interval of 0; times before 1970 round down;
    // a statistic that is not a finite number is written as null.
    Preprocessor p(aggregation(AggregationMode::raw, 0));
    // Rounding down puts -1500 in the window that starts at -2000; plain integer division would
    // cut toward zero and give -1000.
    auto early = record(-1500);
    early.axes.push_back({"X", std::nan(""), ""});
    early.axes.push_back({"Y", 1, ""});
    p.process("plant", early);
    auto later = record(-1);
    later.axes.push_back({"X", 4, ""});
    auto out = p.process("plant", later);
    ASSERT_EQ(out.size(), 2u);
    const auto& a = out[0].metadata.at("aggregate");
    EXPECT_EQ(a.at("window_start_ms"), -2000);
    EXPECT_EQ(a.at("window_end_ms"), -1000);
    EXPECT_EQ(a.at("interval_secs"), 1);
    const auto& x = a.at("tags").at("axis.X.position");
    EXPECT_TRUE(x.at("min").is_null());
    EXPECT_TRUE(x.at("max").is_null());
    EXPECT_TRUE(x.at("avg").is_null());
    // The value that is not a number is still counted, although it turns the minimum, maximum and
    // average of its tag to null. The other tag of the same window is unaffected.
    EXPECT_EQ(x.at("count"), 1);
    EXPECT_EQ(a.at("tags").at("axis.Y.position").at("avg"), 1.0);

    // The times -1 and 0 lie in different windows, -1000 and 0. Division that cuts toward zero
    // would put both in window 0, and no summary would appear here.
    out = p.process("plant", record(0));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].metadata.at("aggregate").at("window_start_ms"), -1000);

    // A window whose records held no number sends no summary.
    Preprocessor q(aggregation(AggregationMode::raw, 0));
    q.process("plant", record(0));
    EXPECT_EQ(q.process("plant", record(5000)).size(), 1u);
}

// Everything the deadband follows: two axes of one name, the spindle, a
// metadata number and a nested one.
CanonicalMachineData full_reading(double v, RunState state = RunState::running) {
    CanonicalMachineData r = record(k10h, state);
    r.axes.push_back({"X", v, "mm"});
    // A second axis named X gives the same tag twice in one record. With v at 10, the first write
    // replaces nothing and the second replaces 10, so a rollback must undo the later write first
    // to end with no last value.
    r.axes.push_back({"X", v + 5, "mm"});
    r.spindle = core::TelemetrySpindle{v, 1000 + v};
    r.metadata["temp"] = 20 + v;
    r.metadata["env"] = {{"h", 40 + v}};
    return r;
}

// Tags whose names change from record to record (a serial in the key) are
// new ones for ever: a window summarises at most 256, and the deadband
// remembers at most 65,536 last values, past which a new tag's value passes.
TEST(Aggregation, TagsOfChangingNamesAreBounded) {
    Preprocessor windows(aggregation(AggregationMode::both));
    // The 100 records all fall within the first 100 milliseconds of one window and bring 1,000
    // different tags, well over what a window may hold.
    for (int i = 0; i < 100; ++i) {
        auto r = record(k10h + i);
        for (int k = 0; k < 10; ++k) r.metadata[fmt::format("s{}_{}", i, k)] = 1.0;
        windows.process("plant", r);
    }
    const auto out = windows.process("plant", at(61'000, 1));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].metadata.at("aggregate").at("tags").size(), 256u);

    Preprocessor deadbands(deadband(0.5, std::nullopt));
    auto wide = record();
    for (int k = 0; k < 70'000; ++k) wide.metadata[fmt::format("k{}", k)] = 1.0;
    ASSERT_EQ(deadbands.process("plant", wide).size(), 1u);
    EXPECT_EQ(deadbands.remembered_values(), 65'536u);
    // A remembered tag is still held back; one past the bound goes out.
    auto again = record();
    again.metadata["k0"] = 1.0;
    // This key lies past the bound whether the values were taken in sorted order, where it is the
    // 66,667th, or in the order they were added, where it is the last of 70,000.
    again.metadata["k69999"] = 1.0;
    const auto second = deadbands.process("plant", again);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(second[0].metadata.contains("k0"));
    EXPECT_TRUE(second[0].metadata.contains("k69999"));

    // A record set aside, taken by the queue after all once another filled
    // the bound: what it remembered then finds no room.
    Preprocessor aside(deadband(0.5, std::nullopt));
    auto first = record();
    first.machine = {"m-a", "A"};
    for (int k = 0; k < 60'000; ++k) first.metadata[fmt::format("a{}", k)] = 1.0;
    Preprocessor::Changes changes;
    aside.process("plant", first, changes);
    // Rolls the 60,000 values back, which frees the room that the next machine then fills
    // completely. No later record of "m-a" is processed, so its state may be put back, and the
    // bound has to hold in that path as well.
    aside.set_aside(changes);
    auto other = record();
    other.machine = {"m-b", "B"};
    for (int k = 0; k < 65'536; ++k) other.metadata[fmt::format("b{}", k)] = 1.0;
    aside.process("plant", other);
    aside.stored_after_all(std::move(changes));
    EXPECT_EQ(aside.remembered_values(), 65'536u);
}

// Records whose machine ids change (a serial in the id) would each leave a
// window, a status and a count for ever: 8,192 machines are held, and a
// record of one more passes as it came.
TEST(Aggregation, MachinesOfChangingIdsAreBounded) {
    Preprocessor windows(aggregation(AggregationMode::agg));
    // All these records lie within the first 10 seconds of one window, so no summary is due and
    // what is held depends on the number of machines alone.
    for (int i = 0; i < 10'000; ++i) {
        auto r = record(k10h + i);
        r.machine = {fmt::format("m-{}", i), "M"};
        windows.process("plant", r);
    }
    EXPECT_EQ(windows.held_machines(), 8'192u);
    auto late = record(k10h);
    late.machine = {"m-late", "M"};
    const auto out = windows.process("plant", late);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], late);
    // One already held is still thinned.
    auto held = record(k10h + 1);
    held.machine = {"m-0", "M"};
    EXPECT_TRUE(windows.process("plant", held).empty());
    EXPECT_EQ(windows.held_machines(), 8'192u);
}

// A record processed for a queue that then refused it: rolled back, the
// state is as before, so the record offered again and those after it come
// out as if it had never been seen, and its suppressed values count once.
// Committed, it is as if processed at once.
TEST(QueueRefusal, RefusedRecordsRollBackTakenOnesCommit) {
    const PreProcessConfig both_tools{DeadbandConfig{1.0, std::nullopt, {}},
                                      AggregationConfig{60, AggregationMode::raw}};
    // Each case is chosen so that a leftover of the refused record would show. In the second, a
    // last value still at 12 would hold back the 12 offered again instead of sending it. In the
    // one that closes a window, the window must be open again so that the second offer yields the
    // same summary.
    const struct {
        const char* name;
        PreProcessConfig config;
        std::vector<CanonicalMachineData> before;
        CanonicalMachineData refused;
        std::vector<CanonicalMachineData> after;
    } cases[] = {
        {"deadband, first record of the machine", deadband(1.0, std::nullopt), {}, full_reading(10),
         {full_reading(10), full_reading(10.5)}},
        {"deadband, moved values and a new status", deadband(1.0, std::nullopt), {full_reading(10)},
         full_reading(12, RunState::alarm), {full_reading(12.5, RunState::alarm), full_reading(13.2, RunState::alarm)}},
        {"deadband, all suppressed", deadband(1.0, std::nullopt), {with_axis(10)}, with_axis(10.2), {with_axis(11.1)}},
        {"first window of the machine", aggregation(AggregationMode::raw), {}, at(5000, 1), {at(62'000, 2)}},
        {"folded into the open window", aggregation(AggregationMode::raw), {at(5000, 1)},
         at(20'000, 3, RunState::idle), {at(62'000, 5)}},
        {"late record", aggregation(AggregationMode::raw), {at(62'000, 1)}, at(30'000, 7), {at(121'000, 0)}},
        {"closing the window", aggregation(AggregationMode::both), {at(5000, 1), at(6000, 2)}, at(62'000, 4),
         {at(63'000, 5), at(121'000, 6)}},
        {"agg mode, unchanged status", aggregation(AggregationMode::agg), {at(5000, 1)}, at(6000, 2),
         {at(7000, 2), at(62'000, 3)}},
        {"both tools", both_tools, {at(5000, 1)}, at(6000, 3), {at(7000, 3), at(62'000, 3.5)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The three run side by side: one processes each record in a single step, one has the
        // record refused and offered again, and one has it taken through the two-step calls. All
        // must give the same output and the same count.
        Preprocessor control(c.config);
        Preprocessor refusing(c.config);
        Preprocessor taking(c.config);
        for (const auto& r : c.before)
            for (auto* p : {&control, &refusing, &taking}) p->process("plant", r);

        // Read after the preparing records, which all three instances process and which would
        // otherwise be counted in.
        auto counted = suppressed_total();
        std::vector<std::vector<CanonicalMachineData>> expected{control.process("plant", c.refused)};
        for (const auto& r : c.after) expected.push_back(control.process("plant", r));
        const auto control_count = suppressed_total() - counted;

        // Read afresh, since the control run has just raised the shared counter.
        counted = suppressed_total();
        Preprocessor::Changes changes;
        EXPECT_EQ(refusing.process("plant", c.refused, changes), expected[0]);
        refusing.roll_back(std::move(changes));
        EXPECT_EQ(suppressed_total(), counted) << "a refused record counts nothing";
        // The same record is offered a second time, this time in the single-step form, which
        // counts its suppressed values. It must produce what the control produced on seeing it
        // once.
        std::vector<std::vector<CanonicalMachineData>> got{refusing.process("plant", c.refused)};
        for (const auto& r : c.after) got.push_back(refusing.process("plant", r));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(suppressed_total() - counted, control_count);

        counted = suppressed_total();
        Preprocessor::Changes taken;
        got.clear();
        got.push_back(taking.process("plant", c.refused, taken));
        // The suppressed values noted in the changes are added to the counter here, so the total
        // matches the single-step run. The call must come before the next record is processed.
        taking.commit(std::move(taken));
        for (const auto& r : c.after) got.push_back(taking.process("plant", r));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(suppressed_total() - counted, control_count);
    }
}

TEST(NumericMetadata, PathsDepthAndCap) {
    core::RecordMetadata meta;
    meta["a"] = nlohmann::json::parse(R"({"u":1,"i":-2,"f":0.5,"s":"x","b":true,"n":null,"arr":[1]})");
    std::vector<std::pair<std::string, double>> out;
    collect_numeric_metadata(meta, "metadata", 0, out);
    // Signed, unsigned and fractional numbers are all taken as doubles; text, booleans, null and
    // arrays are passed over. The keys come out in sorted order, which is how a JSON object holds
    // them.
    EXPECT_EQ(out, (std::vector<std::pair<std::string, double>>{
                       {"metadata.a.f", 0.5}, {"metadata.a.i", -2.0}, {"metadata.a.u", 1.0}}));

    core::RecordMetadata many;
    for (int i = 0; i < 300; ++i) many[fmt::format("k{:03}", i)] = i;
    // Pairs already in the vector count toward the cap: 3 entries leave room for 253 more, "k000"
    // to "k252". The padded names keep sorted and numeric order the same, so the last key is
    // predictable.
    out.assign(3, {"axis", 0.0});
    collect_numeric_metadata(many, "metadata", 0, out);
    EXPECT_EQ(out.size(), 256u);
    EXPECT_EQ(out.back().first, "metadata.k252");
}

}  // namespace
}  // namespace kelm::sinks::push
