/*
 * Feeds hand-built machine records through build_opcua_address_space and reads the resulting nodes
 * back from an address space in memory. The fixture keeps one MachineAddressSpace per test, so
 * successive calls act on the same folders, variables, limits and counters, and the order of the
 * records is part of what is checked. Nodes are looked up by ids made of the machine id, a dot and
 * the field's path, as in "m1.status.state". The two conversion tests at the end need no address
 * space: they check how a single field value turns into a variant of a given type.
 */
#include "opcua_server/runtime/machine_address_space.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/log_capture_test_support.hpp"
#include "opcua/status.hpp"

namespace kelm::opcua_server {
namespace {

using core::CanonicalMachineData;
using core::DataQuality;
using opcua::NodeId;
using opcua::Variant;

// The smallest record the tests start from: it sets an id, a source, a run state and a fixed time,
// and leaves axes, spindle, metadata and alarm fields unset. Its quality stays at the default,
// which the first test reads back as "good". Tests that compare source timestamps move the time on
// by whole seconds from this fixed one.
CanonicalMachineData record(const std::string& id) {
    CanonicalMachineData r;
    r.machine.id = id;
    r.source = "test";
    r.status.state = core::RunState::running;
    r.timestamp = core::Instant::from_unix_millis(1'700'000'000'000);
    return r;
}

class MachineAddressSpaceTest : public ::testing::Test {
protected:
    // The index comes from add_namespace instead of being assumed, because node() builds its ids
    // with the same number. If the two differed, lookups would miss nodes that do exist, and the
    // checks for absent nodes would pass for the wrong reason.
    MachineAddressSpaceTest() {
        state_.space = std::make_shared<opcua::AddressSpace>();
        state_.namespace_index = state_.space->add_namespace("urn:kelm-loom:machines");
    }
    // Returns the node by value, so what a test holds is a picture of that moment. To see the
    // effect of a further record, call it again.
    std::optional<opcua::Node> node(const std::string& id) const {
        return state_.space->find(NodeId{state_.namespace_index, id});
    }
    // A missing node fails the test here, with its id in the message, and then yields an empty
    // Variant. The test so runs on to its other checks without reaching through an empty optional.
    // A node that exists but holds no value gives the same empty Variant without a failure of its
    // own.
    opcua::Variant value(const std::string& id) const {
        auto n = node(id);
        EXPECT_TRUE(n) << id;
        return n && n->value.value ? *n->value.value : Variant();
    }
    // A node without an explicit status reads as a default StatusCode, while a missing node reads
    // as Bad besides failing the test. A check that expects Bad itself therefore still fails for a
    // missing node, through the expectation above the return.
    opcua::StatusCode status(const std::string& id) const {
        auto n = node(id);
        EXPECT_TRUE(n) << id;
        return n ? n->value.status.value_or(opcua::StatusCode{}) : opcua::status::Bad;
    }
    NodeId data_type(const std::string& id) const {
        auto n = node(id);
        EXPECT_TRUE(n) << id;
        return n ? n->data_type : NodeId{};
    }

    MachineAddressSpace state_;
};

// Wraps the text in a UaString, the form in which string variables hold their value, so that it
// can be compared with value() directly.
Variant text(const char* s) {
    return Variant::scalar(opcua::UaString(s));
}

TEST_F(MachineAddressSpaceTest, FirstRecordCreatesFolderAndTypedVariables) {
    auto r = record("m1");
    r.machine.name = "Press 1";
    r.axes.push_back({"X", 12.5, "mm"});
    r.spindle = core::TelemetrySpindle{std::nullopt, 1200.0};
    // One metadata value of each kind that is treated differently: a number and a bool keep their
    // own type, an array is served as its JSON text "[1,2]", and null creates no variable at all.
    r.metadata = {{"temp", 21.5}, {"ok", true}, {"tags", nlohmann::json::array({1, 2})}, {"note", nullptr}};
    build_opcua_address_space(state_, r);

    auto folder = node("m1");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->display_name.text, "Press 1");
    EXPECT_EQ(value("m1.status.state"), text("running"));
    EXPECT_EQ(value("m1.spindle.speed"), Variant::scalar(1200.0));
    EXPECT_FALSE(node("m1.spindle.load"));
    EXPECT_EQ(node("m1.axis.X.position")->description.text, "mm");
    EXPECT_EQ(data_type("m1.metadata.ok"), (NodeId{0, opcua::ns0::Boolean}));
    EXPECT_EQ(value("m1.metadata.tags"), text("[1,2]"));
    EXPECT_EQ(data_type("m1.metadata.temp"), (NodeId{0, opcua::ns0::Double}));
    EXPECT_FALSE(node("m1.metadata.note"));
    EXPECT_EQ(value("m1.quality"), text("good"));
    EXPECT_EQ(value("m1.source"), text("test"));
    EXPECT_EQ(data_type("m1.timestamp"), (NodeId{0, opcua::ns0::DateTime}));
    EXPECT_EQ(node("m1.status.state")->access_level, opcua::kAccessCurrentRead);
    EXPECT_EQ(state_.counters->devices, 1u);
    // The nine are status.state, spindle.speed, axis.X.position, metadata.temp, metadata.ok,
    // metadata.tags, quality, source and timestamp. The unset spindle load, the null note and the
    // unset alarm fields create nothing and are not counted, and neither is the folder. A field
    // newly served with every record changes this number.
    EXPECT_EQ(state_.counters->variables, 9u);
    EXPECT_EQ(state_.counters->records, 1u);
}

TEST_F(MachineAddressSpaceTest, TypesOnlyWiden) {
    struct Case {
        nlohmann::json first;
        nlohmann::json second;
        std::uint32_t type;
        Variant value;
    };
    // Each row gives the first value, the second value, and the type and value expected after the
    // second. Whole numbers and doubles meet in Double, and so do a negative and a large unsigned
    // number, since neither integer type holds both -1 and 18446744073709551615. That large number
    // is rounded as a double, but the expected literal is rounded the same way, so they compare
    // equal. A mix of bool or text with a number ends as String.
    const Case cases[] = {
        {21.5, 22, opcua::ns0::Double, Variant::scalar(22.0)},
        {7, 1.5, opcua::ns0::Double, Variant::scalar(1.5)},
        {true, 3, opcua::ns0::String, text("3")},
        {-1, 18446744073709551615u, opcua::ns0::Double, Variant::scalar(18446744073709551615.0)},
        {"a", 2.5, opcua::ns0::String, text("2.5")},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each row gets its own machine, "m0" to "m4", so a type widened by one row cannot carry
        // over into the next although all of them use the key "v".
        const std::string id = "m" + std::to_string(n++);
        auto r = record(id);
        r.metadata = {{"v", c.first}};
        build_opcua_address_space(state_, r);
        r.metadata = {{"v", c.second}};
        build_opcua_address_space(state_, r);
        EXPECT_EQ(data_type(id + ".metadata.v"), (NodeId{0, c.type})) << c.first << " then " << c.second;
        EXPECT_EQ(value(id + ".metadata.v"), c.value) << c.first << " then " << c.second;
        // A later narrower value keeps the wider type.
        r.metadata = {{"v", c.first}};
        // For the first row this writes 21.5, 22 and 21.5 again, and for the second 7, 1.5 and 7.
        // After the last of these the second variable must still be a Double, although the value
        // alone would fit an integer.
        build_opcua_address_space(state_, r);
        EXPECT_EQ(data_type(id + ".metadata.v"), (NodeId{0, c.type}));
    }
}

TEST_F(MachineAddressSpaceTest, AlarmFieldsAreBlankedOnceThenOnlyDegraded) {
    auto r = record("m1");
    r.status.alarm_code = "E17";
    build_opcua_address_space(state_, r);
    EXPECT_EQ(value("m1.status.alarmCode"), text("E17"));

    // The alarm code goes missing in a record of uncertain quality. The blanking counts as a real
    // write: the variable takes the empty text together with this record's status and its
    // timestamp, one second after the first.
    r.status.alarm_code.reset();
    r.quality = DataQuality::uncertain;
    r.timestamp = core::Instant::from_unix_millis(1'700'000'001'000);
    build_opcua_address_space(state_, r);
    EXPECT_EQ(value("m1.status.alarmCode"), text(""));
    EXPECT_EQ(status("m1.status.alarmCode"), opcua::status::Uncertain);
    EXPECT_EQ(node("m1.status.alarmCode")->value.source_timestamp, to_date_time(r.timestamp));

    // Already blanked: a record no worse leaves it alone, a worse one degrades it.
    const auto blanked_time = node("m1.status.alarmCode")->value.source_timestamp;
    // A better record does not repair the blanked field, because it brings no value for it: the
    // status stays Uncertain and the source time stays that of the blanking. A second blanking
    // would show here as a time one second later.
    r.quality = DataQuality::good;
    r.timestamp = core::Instant::from_unix_millis(1'700'000'002'000);
    build_opcua_address_space(state_, r);
    EXPECT_EQ(status("m1.status.alarmCode"), opcua::status::Uncertain);
    EXPECT_EQ(node("m1.status.alarmCode")->value.source_timestamp, blanked_time);
    r.quality = DataQuality::bad;
    build_opcua_address_space(state_, r);
    EXPECT_EQ(status("m1.status.alarmCode"), opcua::status::BadCommunicationError);
    EXPECT_EQ(value("m1.status.alarmCode"), text(""));
}

TEST_F(MachineAddressSpaceTest, OfflineRecordDegradesWhatItLacksAndAGoodRecordRepairs) {
    auto r = record("m1");
    r.spindle = core::TelemetrySpindle{std::nullopt, 900.0};
    build_opcua_address_space(state_, r);
    // The offline record has no spindle, so the speed keeps its last value, 900, and only its
    // status turns bad. A client can still read the last known number but sees that it is no
    // longer current. The new metadata key "error" is created with the bad status from the start.
    auto offline = record("m1");
    offline.status.state = core::RunState::offline;
    offline.quality = DataQuality::bad;
    offline.metadata = {{"error", "timeout"}};
    build_opcua_address_space(state_, offline);
    EXPECT_EQ(value("m1.status.state"), text("offline"));
    EXPECT_EQ(status("m1.status.state"), opcua::status::BadCommunicationError);
    EXPECT_EQ(status("m1.metadata.error"), opcua::status::BadCommunicationError);
    EXPECT_EQ(value("m1.spindle.speed"), Variant::scalar(900.0));
    EXPECT_EQ(status("m1.spindle.speed"), opcua::status::BadCommunicationError);
    build_opcua_address_space(state_, r);
    EXPECT_EQ(status("m1.spindle.speed"), opcua::status::Good);
}

TEST_F(MachineAddressSpaceTest, ValueQualityMakesAValueWorseNeverBetter) {
    auto r = record("m1");
    r.spindle = core::TelemetrySpindle{std::nullopt, 900.0};
    // The status served is the worse of the record's quality and the value's own. Here the record
    // is good and the speed is marked bad, so only the speed turns bad. For m2 below it is the
    // other way round, and the good mark does not lift the speed out of a bad record.
    r.value_quality = {{"spindle.speed", DataQuality::bad}};
    build_opcua_address_space(state_, r);
    EXPECT_EQ(status("m1.spindle.speed"), opcua::status::BadCommunicationError);
    EXPECT_EQ(status("m1.status.state"), opcua::status::Good);

    auto worse = record("m2");
    worse.spindle = core::TelemetrySpindle{std::nullopt, 900.0};
    worse.quality = DataQuality::bad;
    worse.value_quality = {{"spindle.speed", DataQuality::good}};
    build_opcua_address_space(state_, worse);
    EXPECT_EQ(status("m2.spindle.speed"), opcua::status::BadCommunicationError);
}

TEST_F(MachineAddressSpaceTest, MachineLimitSkipsFurtherMachinesAndWarnsOnce) {
    core::test_support::LogCapture logs("kelm_loom::opcua_server");
    // With room for one machine, m2 and m3 are refused and counted as skipped, while the second
    // record of m1 is still applied, since the limit concerns new machines only. That makes two
    // records applied and two skipped. The one warning names m2, the first machine refused.
    state_.max_devices = 1;
    build_opcua_address_space(state_, record("m1"));
    build_opcua_address_space(state_, record("m2"));
    build_opcua_address_space(state_, record("m3"));
    auto again = record("m1");
    again.status.state = core::RunState::idle;
    build_opcua_address_space(state_, again);
    EXPECT_EQ(value("m1.status.state"), text("idle"));
    EXPECT_FALSE(node("m2"));
    EXPECT_EQ(state_.counters->skipped, 2u);
    EXPECT_EQ(state_.counters->records, 2u);
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"warning: OPC-UA server holds 1 devices (opcua_server.max_devices); records of "
                                       "further machines such as 'm2' are not served"});
}

TEST_F(MachineAddressSpaceTest, MetadataLimitAdmitsInKeyOrderAndRefusesTheRestEveryTime) {
    state_.max_metadata_per_device = 2;
    auto r = record("m1");
    // The keys are given as c, a, b but admitted in sorted order, so a and b take the two places
    // and c is left out. The refusal is not remembered as settled: the same record counts c as
    // skipped again, which takes the counter from 1 to 2.
    r.metadata = {{"c", 3}, {"a", 1}, {"b", 2}};
    build_opcua_address_space(state_, r);
    EXPECT_TRUE(node("m1.metadata.a"));
    EXPECT_TRUE(node("m1.metadata.b"));
    EXPECT_FALSE(node("m1.metadata.c"));
    EXPECT_EQ(state_.counters->skipped, 1u);
    build_opcua_address_space(state_, r);
    EXPECT_FALSE(node("m1.metadata.c"));
    EXPECT_EQ(state_.counters->skipped, 2u);
}

// Axis names come from the record too: past their own limit a new axis is
// left out every time, while known axes and metadata go on.
TEST_F(MachineAddressSpaceTest, AxisLimitAdmitsInRecordOrderApartFromMetadata) {
    state_.max_axes_per_device = 2;
    state_.max_metadata_per_device = 1;
    auto r = record("m1");
    // Z and X take the two places because they come first in the record, not by name, and Y is
    // refused. The single metadata place is still free for "a", which shows that axes and metadata
    // are counted apart.
    r.axes = {{"Z", 3.0, "mm"}, {"X", 1.0, "mm"}, {"Y", 2.0, "mm"}};
    r.metadata = {{"a", 1}};
    build_opcua_address_space(state_, r);
    EXPECT_TRUE(node("m1.axis.Z.position"));
    EXPECT_TRUE(node("m1.axis.X.position"));
    EXPECT_FALSE(node("m1.axis.Y.position"));
    EXPECT_TRUE(node("m1.metadata.a"));
    EXPECT_EQ(state_.counters->skipped, 1u);
    r.axes[0].position = 4.0;
    build_opcua_address_space(state_, r);
    EXPECT_FALSE(node("m1.axis.Y.position"));
    EXPECT_EQ(value("m1.axis.Z.position"), Variant::scalar(4.0));
    EXPECT_EQ(state_.counters->skipped, 2u);
}

TEST_F(MachineAddressSpaceTest, ClashingMachineIdWarnsAndStillCountsTheDevice) {
    core::test_support::LogCapture logs("kelm_loom::opcua_server");
    build_opcua_address_space(state_, record("m1"));
    const auto variables = state_.counters->variables.load();
    // This machine id equals the node id of m1's state variable, so its folder cannot be created.
    // The machine still counts as a device, and its variables get ids below the taken one, such as
    // "m1.status.state.status.state". Only the first log line is compared, so further lines may
    // follow it.
    build_opcua_address_space(state_, record("m1.status.state"));
    EXPECT_EQ(state_.counters->devices, 2u);
    EXPECT_TRUE(node("m1.status.state.status.state"));
    EXPECT_GT(state_.counters->variables, variables);
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              "warning: OPC-UA node id clash for machine 'm1.status.state': its folder id already exists");
}

TEST_F(MachineAddressSpaceTest, ClashingVariableIsSkippedAndRetried) {
    core::test_support::LogCapture logs("kelm_loom::opcua_server");
    // Another machine's folder takes the id the variable would get.
    build_opcua_address_space(state_, record("m1.source"));
    // The source variable of m1 would get the id "m1.source", which the first machine's folder
    // already holds. The field is tried and skipped with each of the two records, so the counter
    // goes from 1 to 2.
    build_opcua_address_space(state_, record("m1"));
    EXPECT_EQ(state_.counters->skipped, 1u);
    build_opcua_address_space(state_, record("m1"));
    EXPECT_EQ(state_.counters->skipped, 2u);
    // Said once, not with every record that tries again.
    const auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "warning: OPC-UA node id clash: 'm1.source' already exists, field not served"),
              1);
}

// A metadata key whose id clashes is tried with every record: each try
// gives back the place it took, so the machine's other keys still get theirs.
TEST_F(MachineAddressSpaceTest, AClashingMetadataKeyTakesNoPlaceOfTheOthers) {
    state_.max_metadata_per_device = 3;
    build_opcua_address_space(state_, record("m1.metadata.k"));
    auto clashing = record("m1");
    clashing.metadata = {{"k", 1}};
    // Three failed tries equal the limit of three. If a failed try kept its place, all places
    // would be gone by now and the key "j" in the next record would be refused.
    for (int i = 0; i < 3; ++i) build_opcua_address_space(state_, clashing);
    clashing.metadata = {{"k", 1}, {"j", 2}};
    build_opcua_address_space(state_, clashing);
    EXPECT_TRUE(node("m1.metadata.j"));
}

// Metadata keys and axis names become node ids and names kept until the
// restart: one whose path passes the bound is left out and counted.
TEST_F(MachineAddressSpaceTest, FieldPathsPastTheBoundAreLeftOut) {
    // The bound applies to the whole path and not to the key alone: "metadata." takes 9 bytes, so
    // 247 letters give a path of exactly 256, which is still served. One more letter makes 257 and
    // is left out. The axis name below fills the bound by itself, and its prefix and suffix bring
    // the path to 270 bytes.
    const std::string at_bound(kMaxRecordFieldPathBytes - std::string("metadata.").size(), 'k');
    auto r = record("m1");
    r.metadata = {{at_bound, 1}, {at_bound + "k", 2}};
    r.axes = {{std::string(kMaxRecordFieldPathBytes, 'X'), 1.0, "mm"}};
    build_opcua_address_space(state_, r);
    EXPECT_TRUE(node("m1.metadata." + at_bound));
    EXPECT_FALSE(node("m1.metadata." + at_bound + "k"));
    EXPECT_FALSE(node("m1.axis." + std::string(kMaxRecordFieldPathBytes, 'X') + ".position"));
    EXPECT_EQ(state_.counters->skipped, 2u);
    // A machine id past the bound makes no folder at all.
    const std::string long_id(kMaxRecordFieldPathBytes + 1, 'm');
    build_opcua_address_space(state_, record(long_id));
    EXPECT_FALSE(node(long_id));
    EXPECT_EQ(state_.counters->skipped, 3u);
    EXPECT_EQ(state_.counters->devices, 1u);
}

// Records of one machine usually repeat the same fields, which the hub then
// finds by their place; a record whose fields differ from the one before
// must still reach the right variables and settle the ones it lacks.
TEST_F(MachineAddressSpaceTest, ARecordWithOtherFieldsThanTheLastStillReachesTheRightVariables) {
    // The record each case departs from. It has two axes and two metadata keys, so that a change
    // can add, drop, swap or repeat a field while others follow it in the record's order.
    auto usual = record("m1");
    usual.spindle = core::TelemetrySpindle{std::nullopt, 900.0};
    usual.axes = {{"X", 1.0, "mm"}, {"Y", 2.0, "mm"}};
    usual.metadata = {{"a", 1}, {"c", 3}};
    struct Case {
        const char* name;
        std::function<void(CanonicalMachineData&)> change;
        std::vector<std::pair<std::string, Variant>> values;
        std::vector<std::pair<std::string, opcua::StatusCode>> statuses;
    };
    const Case cases[] = {
        {"a metadata key between two known ones",
         [](auto& r) {
             // The new key "b" takes the place that "c" had in the last record. A lookup that
             // trusted the place alone would write 20 into the variable of c.
             r.metadata = {{"a", 10}, {"b", 20}, {"c", 30}};
         },
         {{"m1.metadata.a", Variant::scalar(std::int64_t{10})},
          {"m1.metadata.b", Variant::scalar(std::int64_t{20})},
          {"m1.metadata.c", Variant::scalar(std::int64_t{30})}},
         {}},
        {"an axis less, the record uncertain",
         [](auto& r) {
             // Y moves up into the place of X. X must keep its old 1.0 and turn Uncertain, and the
             // 5.0 must reach Y.
             r.axes = {{"Y", 5.0, "mm"}};
             r.quality = DataQuality::uncertain;
         },
         {{"m1.axis.Y.position", Variant::scalar(5.0)}, {"m1.axis.X.position", Variant::scalar(1.0)}},
         {{"m1.axis.X.position", opcua::status::Uncertain}, {"m1.axis.Y.position", opcua::status::Uncertain}}},
        {"axes in the other order",
         [](auto& r) {
             r.axes = {{"Y", 6.0, "mm"}, {"X", 7.0, "mm"}};
         },
         {{"m1.axis.X.position", Variant::scalar(7.0)}, {"m1.axis.Y.position", Variant::scalar(6.0)}},
         {}},
        {"an axis named like the one after it",
         [](auto& r) {
             // Both entries lead to the same variable and the later one wins, so Y ends at 9.0. X
             // is missing although the record has as many axes as before, and it keeps 1.0.
             r.axes = {{"Y", 8.0, "mm"}, {"Y", 9.0, "mm"}};
         },
         {{"m1.axis.Y.position", Variant::scalar(9.0)}, {"m1.axis.X.position", Variant::scalar(1.0)}},
         {}},
        {"a value marked bad",
         [](auto& r) {
             r.value_quality = {{"axis.X.position", DataQuality::bad}};
         },
         {},
         {{"m1.axis.X.position", opcua::status::BadCommunicationError}, {"m1.axis.Y.position", opcua::status::Good}}},
        {"a longer text, then the usual one",
         [](auto& r) { r.source = "a source name longer than any small string buffer"; },
         {{"m1.source", text("a source name longer than any small string buffer")}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case on an empty address space. The usual record is then applied twice, so
        // that the second time its fields can already be found by their place before the changed
        // record arrives.
        state_ = MachineAddressSpace{};
        state_.space = std::make_shared<opcua::AddressSpace>();
        state_.namespace_index = state_.space->add_namespace("urn:kelm-loom:machines");
        build_opcua_address_space(state_, usual);
        build_opcua_address_space(state_, usual);
        auto changed = usual;
        c.change(changed);
        build_opcua_address_space(state_, changed);
        for (const auto& [id, v] : c.values) EXPECT_EQ(value(id), v) << id;
        for (const auto& [id, st] : c.statuses) EXPECT_EQ(status(id), st) << id;
        // Back to the usual record: every variable takes its value again.
        build_opcua_address_space(state_, usual);
        EXPECT_EQ(value("m1.axis.X.position"), Variant::scalar(1.0));
        EXPECT_EQ(value("m1.axis.Y.position"), Variant::scalar(2.0));
        EXPECT_EQ(value("m1.metadata.c"), Variant::scalar(std::int64_t{3}));
        EXPECT_EQ(value("m1.source"), text("test"));
        EXPECT_EQ(status("m1.axis.X.position"), opcua::status::Good);
    }
}

// Two records with the same fields, the second one's axis repeated in
// place of another: the variable neither of them has is still degraded.
TEST_F(MachineAddressSpaceTest, AVariableMissingFromRepeatedRecordsIsStillDegraded) {
    auto first = record("m1");
    first.axes = {{"X", 1.0, "mm"}, {"Y", 2.0, "mm"}};
    build_opcua_address_space(state_, first);
    auto repeated = record("m1");
    // This record has as many axis fields as the first one, but both are X. Equal counts therefore
    // do not prove that every variable was reached: Y has to be noticed as missing and turned
    // Uncertain.
    repeated.axes = {{"X", 3.0, "mm"}, {"X", 4.0, "mm"}};
    repeated.quality = DataQuality::uncertain;
    build_opcua_address_space(state_, repeated);
    EXPECT_EQ(status("m1.axis.Y.position"), opcua::status::Uncertain);
    // Now the fields are the same as in the record just before, so they can be found by their
    // place. Y must still be degraded further, from Uncertain to bad, which is what
    // order_covers_all has to tell apart. X holds 4.0, the later of its two values.
    repeated.quality = DataQuality::bad;
    build_opcua_address_space(state_, repeated);
    EXPECT_EQ(status("m1.axis.Y.position"), opcua::status::BadCommunicationError);
    EXPECT_EQ(value("m1.axis.X.position"), Variant::scalar(4.0));
}

// A value put into a slot that already holds one, of any shape, equals the
// value made fresh.
TEST(FieldValueConversion, PuttingIntoAHeldSlotEqualsAFreshValue) {
    // What the slot holds beforehand: nothing, a number, a long text, a default-made string, and
    // an array. An array must be replaced by a scalar as a whole, and a new text shorter than the
    // old one must leave nothing of it behind.
    const std::vector<std::optional<Variant>> held{
        std::nullopt,
        Variant::scalar(1.5),
        text("an old text that is longer than a small string"),
        Variant::scalar(opcua::UaString()),
        Variant::array(opcua::BuiltinType::double_, {opcua::Scalar(1.0), opcua::Scalar(2.0)}),
    };
    struct Case {
        FieldValue value;
        TagType target;
    };
    const Case cases[] = {
        {FieldValue(2.5), TagType::double_},
        {FieldValue(std::int64_t{-7}), TagType::int64},
        {FieldValue(std::uint64_t{7}), TagType::uint64},
        {FieldValue(true), TagType::boolean},
        {FieldValue(std::string("new")), TagType::string},
        {FieldValue(std::string()), TagType::string},
        {FieldValue(to_date_time(core::Instant::from_unix_millis(0))), TagType::date_time},
        {FieldValue(std::int64_t{3}), TagType::double_},
        {FieldValue(true), TagType::string},
        {FieldValue(0.1), TagType::string},
    };
    for (std::size_t h = 0; h < held.size(); ++h) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(::testing::Message() << "held " << h << ", case " << i);
            // The slot is copied afresh for each of the 50 pairs, because put_field_value changes
            // it in place and the next case would otherwise start from the last result.
            std::optional<Variant> slot = held[h];
            put_field_value(slot, cases[i].value, cases[i].target);
            ASSERT_TRUE(slot);
            EXPECT_EQ(*slot, field_value_to_variant(cases[i].value, cases[i].target));
        }
    }
}

// Fixes the text forms that clients see once a variable has widened to String. A double is written
// in its short form, "0.1", and a time as UTC without a fraction when it falls on a whole second,
// so the start of the Unix epoch gives "1970-01-01T00:00:00Z".
TEST(FieldValueConversion, ToStringAndDouble) {
    EXPECT_EQ(field_value_to_variant(FieldValue(true), TagType::string), text("true"));
    EXPECT_EQ(field_value_to_variant(FieldValue(std::int64_t{-5}), TagType::string), text("-5"));
    EXPECT_EQ(field_value_to_variant(FieldValue(0.1), TagType::string), text("0.1"));
    EXPECT_EQ(field_value_to_variant(FieldValue(std::uint64_t{3}), TagType::double_), Variant::scalar(3.0));
    EXPECT_EQ(field_value_to_variant(FieldValue(to_date_time(core::Instant::from_unix_millis(0))), TagType::string),
              text("1970-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace kelm::opcua_server
