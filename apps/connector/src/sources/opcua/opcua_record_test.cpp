/*
 * Checks the conversion of single DataValues first, then whole records built from hand-made node
 * values. Small helpers make endpoints, nodes and values, and the tests that build records share
 * one fixed build time, so timestamps can be compared exactly. Nodes and values are matched by
 * position, so the order in each list is part of the test. The cases cover carried, listed and
 * missing nodes, the overall and per-value qualities, the run state and the choice of timestamp.
 */
#include "sources/opcua/opcua_record.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>
#include <opcua/status.hpp>

namespace kelm::sources::opcua {
namespace {

namespace ua = ::kelm::opcua;

// The top bit makes this one bad and the next bit makes the other uncertain. The decimal forms
// expected in the listed texts are these same codes: 2150891520 and 1083310080.
constexpr std::uint32_t kBadNodeIdUnknown = 0x80340000;
constexpr std::uint32_t kUncertainInitialValue = 0x40920000;

OpcuaEndpoint endpoint_with(std::vector<OpcuaNode> nodes) {
    OpcuaEndpoint e;
    e.id = "press-1";
    e.name = "Press";
    e.endpoint = "opc.tcp://h:4840";
    e.nodes = std::move(nodes);
    return e;
}

OpcuaNode mapped_node(std::string alias, std::optional<std::string> mapping = std::nullopt) {
    OpcuaNode n;
    // The node id is built before the next line moves the alias away.
    n.node_id = "ns=2;s=" + alias;
    n.alias = std::move(alias);
    n.mapping = std::move(mapping);
    return n;
}

// Status 0 is good, so a plain call gives a value that is carried.
NodeValue number(double v, std::uint32_t status = 0) {
    NodeValue n;
    n.value = v;
    n.status = status;
    return n;
}

NodeValue unsupported() {
    NodeValue n;
    n.value = NodeUnsupported{};
    return n;
}

const core::Instant kBuildTime = core::Instant::from_unix_millis(1'700'000'000'000);

// Negative offsets lie before the build time, positive ones ahead of it.
core::Instant build_time_plus(std::int64_t millis) {
    return core::Instant::from_unix_millis(kBuildTime.unix_millis() + millis);
}

TEST(OpcuaRecord, DataValuesConvertByTheirVariantType) {
    using V = decltype(NodeValue::value);
    // Comparing whole variants checks the alternative held as well as its content, so a missing
    // mark would not pass for an unsupported one.
    struct Case {
        const char* name;
        std::optional<ua::Variant> value;
        V expected;
    };
    // Some rows sit on an edge: 4000000000 does not fit a signed 32-bit integer, the lone byte E9
    // is not valid UTF-8 and becomes the replacement character EF BF BD, and the array has one
    // element, so only its array flag rules it out.
    const std::vector<Case> cases = {
        {"Boolean true", ua::Variant::scalar(true), V{1.0}},
        {"Boolean false", ua::Variant::scalar(false), V{0.0}},
        {"SByte", ua::Variant::scalar(std::int8_t{-5}), V{-5.0}},
        {"Byte", ua::Variant::scalar(std::uint8_t{200}), V{200.0}},
        {"Int16", ua::Variant::scalar(std::int16_t{-3}), V{-3.0}},
        {"UInt16", ua::Variant::scalar(std::uint16_t{7}), V{7.0}},
        {"Int32", ua::Variant::scalar(std::int32_t{-9}), V{-9.0}},
        {"UInt32", ua::Variant::scalar(std::uint32_t{4000000000u}), V{4000000000.0}},
        {"Int64", ua::Variant::scalar(std::int64_t{-2}), V{-2.0}},
        {"UInt64", ua::Variant::scalar(std::uint64_t{5}), V{5.0}},
        {"Float", ua::Variant::scalar(1.5f), V{1.5}},
        {"Double", ua::Variant::scalar(2.25), V{2.25}},
        {"String", ua::Variant::scalar(ua::UaString("on")), V{std::string("on")}},
        {"null String", ua::Variant::scalar(ua::UaString()), V{std::string()}},
        {"Latin-1 String", ua::Variant::scalar(ua::UaString("caf\xE9")), V{std::string("caf\xEF\xBF\xBD")}},
        {"DateTime", ua::Variant::scalar(ua::DateTime{1}), V{NodeUnsupported{}}},
        {"Guid", ua::Variant::scalar(ua::Guid{}), V{NodeUnsupported{}}},
        {"LocalizedText", ua::Variant::scalar(ua::LocalizedText{}), V{NodeUnsupported{}}},
        {"Double array", ua::Variant::array(ua::BuiltinType::double_, {1.0}), V{NodeUnsupported{}}},
        {"null Variant", ua::Variant{}, V{NodeUnsupported{}}},
        {"no value", std::nullopt, V{NodeUnsupported{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ua::DataValue dv;
        dv.value = c.value;
        EXPECT_EQ(node_value_from(dv).value, c.expected);
    }
    // This value has a status and a time but no variant; both must survive although the value
    // itself is unsupported.
    ua::DataValue dv;
    dv.status = ua::status::BadNodeIdUnknown;
    dv.source_timestamp = ua::DateTime::from_unix_millis(1234);
    const NodeValue v = node_value_from(dv);
    EXPECT_EQ(v.status, kBadNodeIdUnknown);
    EXPECT_EQ(v.source_timestamp, core::Instant::from_unix_millis(1234));
    // The source time as sent, to its 100 ns ticks, rounded down before 1970.
    constexpr std::int64_t kEpoch = 116'444'736'000'000'000;  // 1970 in ticks since 1601
    // One tick is 100 ns, so 1234567 ticks after 1970 are 123456700 ns. One tick before 1970
    // becomes second -1 plus 999999900 ns, since the nanoseconds count forward from the second.
    // The last row takes the largest tick count, to show that the conversion does not overflow.
    const struct {
        std::int64_t ticks;
        core::Instant at;
    } times[] = {
        {kEpoch + 1'234'567, {0, 123'456'700}},
        {kEpoch - 1, {-1, 999'999'900}},
        {std::numeric_limits<std::int64_t>::max(),
         {(std::numeric_limits<std::int64_t>::max() - kEpoch) / 10'000'000,
          static_cast<std::uint32_t>((std::numeric_limits<std::int64_t>::max() - kEpoch) % 10'000'000 * 100)}},
    };
    for (const auto& t : times) {
        ua::DataValue stamped;
        stamped.source_timestamp = ua::DateTime{t.ticks};
        EXPECT_EQ(node_value_from(stamped).source_timestamp, t.at) << t.ticks;
    }
    // A DataValue without a status reads as good.
    EXPECT_EQ(node_value_from(ua::DataValue{}).status, 0u);
    // The wire's "no time" (0) and whatever lies before 1601 carry no source
    // time: the record then takes its build time.
    for (const std::int64_t ticks : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        ua::DataValue none;
        none.source_timestamp = ua::DateTime{ticks};
        EXPECT_FALSE(node_value_from(none).source_timestamp) << ticks;
    }
}

TEST(OpcuaRecord, CarriesNumbersAndTextsWithTheNewestSourceTime) {
    // The last node gets a default NodeValue below, which stands for a node without an answer.
    const auto e = endpoint_with(
        {mapped_node("speed", "spindleSpeed"), mapped_node("mode"), mapped_node("x", "position"), mapped_node("gone")});
    auto speed = number(1200);
    speed.source_timestamp = build_time_plus(-5000);
    NodeValue mode;
    mode.value = std::string("auto");
    mode.source_timestamp = build_time_plus(-2000);
    // Infinite but of good status, so it is carried and counted; it has no source time and leaves
    // the timestamp to the other two.
    auto x = number(std::numeric_limits<double>::infinity());
    const auto built = build_opcua_record(e, {speed, mode, x, NodeValue{}}, kBuildTime);
    ASSERT_TRUE(built.record.has_value());
    const auto& r = *built.record;
    EXPECT_EQ(built.carried, 3u);
    // The missing node is neither listed nor counted, unlike a bad or unsupported one.
    EXPECT_TRUE(built.listed.empty());
    EXPECT_EQ(r.source, "opcua");
    EXPECT_EQ(r.machine.id, "press-1");
    EXPECT_EQ(r.machine.name, "Press");
    EXPECT_EQ(r.metadata.at("speed"), 1200.0);
    EXPECT_EQ(r.metadata.at("mode"), "auto");
    EXPECT_TRUE(r.metadata.at("x").is_null());
    EXPECT_EQ(r.metadata.count("gone"), 0u);
    EXPECT_EQ(r.metadata.count("opcua_bad_nodes"), 0u);
    // Of the two source times, 5 s and 2 s before the build, the later one is taken.
    EXPECT_EQ(r.timestamp, build_time_plus(-2000));
    // No node maps the state, so the record falls back to running.
    EXPECT_EQ(r.status.state, core::RunState::running);
    ASSERT_TRUE(r.spindle.has_value());
    EXPECT_EQ(r.spindle->speed, 1200.0);
    // An infinite position leaves its axis out (the record could not carry
    // it); its metadata entry stays null.
    EXPECT_TRUE(r.axes.empty());
    EXPECT_EQ(r.quality, core::DataQuality::good);
    EXPECT_TRUE(r.value_quality.empty());
}

TEST(OpcuaRecord, ListsBadUncertainAndUnsupportedNodes) {
    // One node for each outcome: uncertain is carried and listed, good is carried only,
    // unsupported and bad are listed only. That gives two carried values and three entries.
    const auto e = endpoint_with({mapped_node("a"), mapped_node("b"), mapped_node("when"), mapped_node("c")});
    const auto built = build_opcua_record(
        e, {number(1, kUncertainInitialValue), number(2), unsupported(), number(3, kBadNodeIdUnknown)}, kBuildTime);
    ASSERT_TRUE(built.record.has_value());
    const std::vector<std::string> listed = {"a=UncertainInitialValue (1083310080)", "when=UnsupportedType",
                                             "c=BadNodeIdUnknown (2150891520)"};
    EXPECT_EQ(built.listed, listed);
    EXPECT_EQ(built.carried, 2u);
    const auto& r = *built.record;
    EXPECT_EQ(r.metadata.at("a"), 1.0);
    EXPECT_EQ(r.metadata.at("b"), 2.0);
    EXPECT_EQ(r.metadata.count("when"), 0u);
    EXPECT_EQ(r.metadata.count("c"), 0u);
    EXPECT_EQ(r.metadata.at("opcua_bad_nodes"), nlohmann::json(listed));
    // The bad node does not pull the overall quality down to bad, because only carried values
    // count towards it; the worst of those is the uncertain one.
    EXPECT_EQ(r.quality, core::DataQuality::uncertain);
}

TEST(OpcuaRecord, AllNodesBadIsAFailureWithTheListedNodes) {
    const auto e = endpoint_with({mapped_node("a"), mapped_node("b")});
    // The first value holds a number, but its bad status keeps it out, so nothing is carried and
    // no record is made.
    const auto built = build_opcua_record(e, {number(1, kBadNodeIdUnknown), unsupported()}, kBuildTime);
    EXPECT_FALSE(built.record.has_value());
    EXPECT_EQ(built.listed, (std::vector<std::string>{"a=BadNodeIdUnknown (2150891520)", "b=UnsupportedType"}));
    // Missing nodes alone give no record either.
    EXPECT_EQ(build_opcua_record(e, {NodeValue{}, NodeValue{}}, kBuildTime).record, std::nullopt);
}

TEST(OpcuaRecord, StateMappingAndQualities) {
    struct Case {
        const char* name;
        std::vector<OpcuaNode> nodes;
        std::vector<NodeValue> values;
        core::RunState state;
        core::DataQuality quality;
        // Holds the exceptions only; an empty map means that no field needs a quality of its own
        // beside the overall one.
        core::ValueQualityMap value_quality;
    };
    // In the fourth case the bad state never reaches the quality marks, so the overall quality
    // stays good from the other value, while the state turns unknown with a bad entry of its own.
    // In the last case the uncertain position sets the overall quality, and the good speed is the
    // field that differs from it, so the speed gets the entry.
    const std::vector<Case> cases = {
        {"state 1 is running",
         {mapped_node("s", "state")},
         {number(1)},
         core::RunState::running,
         core::DataQuality::good,
         {}},
        {"state 0 is idle",
         {mapped_node("s", "state")},
         {number(0)},
         core::RunState::idle,
         core::DataQuality::good,
         {}},
        {"state 2 is alarm",
         {mapped_node("s", "state")},
         {number(2)},
         core::RunState::alarm,
         core::DataQuality::good,
         {}},
        {"a bad state beside a good value",
         {mapped_node("s", "state"), mapped_node("v")},
         {number(1, kBadNodeIdUnknown), number(5)},
         core::RunState::unknown,
         core::DataQuality::good,
         {{"status.state", core::DataQuality::bad}}},
        {"an uncertain position beside a good speed",
         {mapped_node("x", "position"), mapped_node("rpm", "spindleSpeed")},
         {number(1, kUncertainInitialValue), number(5)},
         core::RunState::running,
         core::DataQuality::uncertain,
         {{"spindle.speed", core::DataQuality::good}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto built = build_opcua_record(endpoint_with(c.nodes), c.values, kBuildTime);
        // Stops the test here when no record was made, as the lines below dereference it.
        ASSERT_TRUE(built.record.has_value());
        EXPECT_EQ(built.record->status.state, c.state);
        EXPECT_EQ(built.record->quality, c.quality);
        EXPECT_EQ(built.record->value_quality, c.value_quality);
    }
}

TEST(OpcuaRecord, SourceTimesAheadOfTheClockAreCappedAndTheLaterSpindleWins) {
    const auto e = endpoint_with({mapped_node("s1", "spindleSpeed"), mapped_node("s2", "spindleSpeed")});
    auto first = number(100);
    // One hour ahead of the build time. It is the only source time given, so the expected
    // timestamp can come only from the cap.
    first.source_timestamp = build_time_plus(3600000);
    const auto built = build_opcua_record(e, {first, number(200)}, kBuildTime);
    ASSERT_TRUE(built.record.has_value());
    EXPECT_EQ(built.record->timestamp, kBuildTime);
    // Both nodes map to the spindle speed, and the second in node order replaces the 100 of the
    // first.
    EXPECT_EQ(built.record->spindle->speed, 200.0);
}

}  // namespace
}  // namespace kelm::sources::opcua
