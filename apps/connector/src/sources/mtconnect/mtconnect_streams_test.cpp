/*
 * Parses hand-written MTConnect documents and checks what the streams reader makes of them: the
 * device stream it picks, the records it returns and the state it leaves behind. Many tests create
 * a device state, prime it with a current read and then run a sample read on that same state, so
 * the second result depends on the observations the first one kept. Others call the smaller
 * functions directly, to pin how observations are read and keyed and how header numbers are found.
 * The remaining tests guard resources: peak heap against the size of the text, predicted sample
 * cost against what the records carry, and the limit on distinct data items.
 */
#include "sources/mtconnect/mtconnect_streams.hpp"

#include <gtest/gtest.h>

#include "core/heap_peak_test_support.hpp"
#include "core/machine_record_weight.hpp"
#include "sources/mtconnect/mtconnect_test_support.hpp"

namespace kelm::sources::mtconnect {
namespace {

using nlohmann::json;
using testing::streams_doc;

// With no device name the reader takes the first stream that is not the agent's; with one, the
// stream has to match it. Tests that use streams_doc mostly pass "Mill", the name that helper
// gives its device stream by default.
MtConnectDeviceState device_state(std::optional<std::string> device_name = std::nullopt) {
    MtConnectDevice d;
    d.id = "mill-1";
    d.name = "Mill One";
    d.agent_url = "http://agent";
    d.device_name = std::move(device_name);
    return MtConnectDeviceState::create(d);
}

// The checks here do not end the calling test: a failed read is reported with its message and a
// default record comes back, so the caller's own expectations still run. The state is changed in
// place, which is what lets a later sample read build on it.
core::CanonicalMachineData read_current(MtConnectDeviceState& state, const std::string& text) {
    auto records = read_streams_document(state, json::parse(text), ReadMode::current);
    EXPECT_TRUE(records) << records.error().message;
    if (!records) return {};
    EXPECT_EQ(records->size(), 1u);
    return records->front();
}

// With neither Streams nor DeviceStream present, the MTConnectStreams object itself serves as the
// device's stream, and Events is read directly from it.
TEST(MtConnectStreams, ADocumentWithoutStreamsIsReadAsOneStream) {
    auto state = device_state();
    const auto r =
        read_current(state, R"({"MTConnectStreams":{"Header":{"schemaVersion":"2.0","instanceId":7,"nextSequence":"+42",
                   "creationTime":"2024-05-01T10:00:00.5"},"Events":{"Execution":{"value":"READY"}}}})");
    // The observation has no name and no data item id, so its element name becomes the label. Of
    // the header's members, schemaVersion is the one that joins the metadata; the instance id and
    // next sequence go to the state instead.
    EXPECT_EQ(r.metadata, (core::RecordMetadata{{"Execution", "READY"}, {"schemaVersion", "2.0"}}));
    EXPECT_EQ(r.status.state, core::RunState::idle);
    EXPECT_EQ(state.instance_id, 7u);
    // Header numbers may arrive as text, and a leading plus sign is accepted: "+42" reads as 42.
    EXPECT_EQ(state.next_sequence, 42u);
    // The observation has no time of its own, so the record takes the header's creationTime; the
    // fraction .5 is written out as milliseconds, .500.
    EXPECT_EQ(core::format_rfc3339(r.timestamp), "2024-05-01T10:00:00.500Z");
    EXPECT_EQ(r.source, "mtconnect");
    EXPECT_EQ(r.machine, (core::MachineRef{"mill-1", "Mill One"}));
}

// Mill is ACTIVE and Lathe is STOPPED, so the resulting state word, running or idle, tells which
// of the two streams was read.
TEST(MtConnectStreams, TheStreamIsChosenByDeviceNameOrAsTheFirstNotTheAgents) {
    const std::string agent = R"({"name":"Agent","Events":{"Availability":"AVAILABLE"}})";
    const std::string mill = R"({"name":"Mill","Events":{"Execution":"ACTIVE"}})";
    const std::string lathe = R"({"name":"Lathe","Events":{"Execution":"STOPPED"}})";
    const std::string unnamed = R"({"Events":{"Execution":"ACTIVE"}})";
    const auto doc = [](const std::string& streams) {
        return R"({"MTConnectStreams":{"Streams":{"DeviceStream":[)" + streams + "]}}}";
    };
    // A lone stream without a name is accepted for a configured device, since nothing contradicts
    // it. A lone stream with a different name is refused, and so are two unnamed ones, because
    // neither can be told to be the device. DeviceStream may also be a single object instead of an
    // array.
    const struct {
        std::string label;
        std::optional<std::string> device_name;
        std::string text;
        std::string expected;  // the state word, or the error
    } cases[] = {
        {"agent first", std::nullopt, doc(agent + "," + mill), "running"},
        {"agent last", std::nullopt, doc(mill + "," + agent), "running"},
        {"first device wins", std::nullopt, doc(lathe + "," + mill), "idle"},
        {"only the agent", std::nullopt, doc(agent), "no non-Agent DeviceStream in MTConnect streams"},
        {"named", "Lathe", doc(mill + "," + lathe), "idle"},
        {"single unnamed", "Mill", doc(unnamed), "running"},
        {"single other name", "Mill", doc(lathe), "device 'Mill' not found in MTConnect streams"},
        {"two unnamed", "Mill", doc(unnamed + "," + unnamed), "device 'Mill' not found in MTConnect streams"},
        {"single object stream", "Mill",
         R"({"MTConnectStreams":{"Streams":{"DeviceStream":{"name":"Mill","Events":{"Execution":"ACTIVE"}}}}})",
         "running"},
    };
    for (const auto& c : cases) {
        auto state = device_state(c.device_name);
        // A marker set before the read. None of these documents has a header, so a changed value
        // could not come from the text.
        state.instance_id = 3;
        auto records = read_streams_document(state, json::parse(c.text), ReadMode::current);
        // Folds success and failure into one string, so a single comparison covers both kinds of
        // row in the table.
        const std::string got =
            records ? std::string(core::run_state_as_str(records->front().status.state)) : records.error().message;
        EXPECT_EQ(got, c.expected) << c.label;
        // A read that finds no stream must leave the agent's bookkeeping as it was.
        if (!records) EXPECT_EQ(state.instance_id, 3u) << c.label;
    }
}

// The rows also fix precedence: an unavailable Availability outranks an ACTIVE execution, and so
// does a triggered emergency stop, while an armed one changes nothing.
TEST(MtConnectStreams, TheSnapshotFollowsTheObservations) {
    // When no execution is reported, running is an assumption, so status.state is marked uncertain
    // while the record as a whole stays good. An alarm without an execution gets no such mark,
    // because the alarm itself settles the state. For alarms, a missing native code falls back to
    // the message ("Overload" fills both fields), but an empty code is kept as an empty string,
    // and an empty message becomes no message.
    const struct {
        std::string label;
        std::string component;
        core::RunState state;
        std::optional<core::DataQuality> quality;
        core::ValueQualityMap value_quality;
        std::optional<std::string> alarm_code;
        std::optional<std::string> alarm_message;
        std::optional<double> spindle;
    } cases[] = {
        {"unavailable execution",
         R"("Events":{"Execution":[{"dataItemId":"e","value":"UNAVAILABLE"}]})",
         core::RunState::unknown,
         core::DataQuality::bad,
         {},
         {},
         {},
         {}},
        {"unavailable availability",
         R"("Events":{"Availability":"unavailable","Execution":"ACTIVE"})",
         core::RunState::unknown,
         core::DataQuality::bad,
         {},
         {},
         {},
         {}},
        {"active in lower case",
         R"("Events":{"Execution":"active"})",
         core::RunState::running,
         core::DataQuality::good,
         {},
         {},
         {},
         {}},
        {"another word is idle",
         R"("Events":{"Execution":"INTERRUPTED"})",
         core::RunState::idle,
         core::DataQuality::good,
         {},
         {},
         {},
         {}},
        {"a number is idle",
         R"("Events":{"Execution":1})",
         core::RunState::idle,
         core::DataQuality::good,
         {},
         {},
         {},
         {}},
        {"no execution",
         R"("Events":{"Program":"O100"})",
         core::RunState::running,
         core::DataQuality::good,
         {{"status.state", core::DataQuality::uncertain}},
         {},
         {},
         {}},
        {"emergency stop",
         R"("Events":{"EmergencyStop":"TRIGGERED","Execution":"ACTIVE"})",
         core::RunState::alarm,
         core::DataQuality::good,
         {},
         {},
         {},
         {}},
        {"emergency stop armed",
         R"("Events":{"EmergencyStop":"ARMED","Execution":"ACTIVE"})",
         core::RunState::running,
         core::DataQuality::good,
         {},
         {},
         {},
         {}},
        {"emergency stop as 1",
         R"("Events":{"EmergencyStop":"1"})",
         core::RunState::alarm,
         core::DataQuality::good,
         {},
         {},
         {},
         {}},
        {"warning",
         R"("Condition":{"Warning":[{"dataItemId":"c1","nativeCode":"E42","value":"Coolant low"}]})",
         core::RunState::alarm,
         core::DataQuality::good,
         {},
         "E42",
         "Coolant low",
         {}},
        {"fault without code",
         R"("Condition":{"Fault":[{"dataItemId":"c1","value":"Overload"}]})",
         core::RunState::alarm,
         core::DataQuality::good,
         {},
         "Overload",
         "Overload",
         {}},
        {"system with empty code",
         R"("Condition":{"System":[{"dataItemId":"c1","nativeCode":"","value":""}]})",
         core::RunState::alarm,
         core::DataQuality::good,
         {},
         "",
         {},
         {}},
        {"normal",
         R"("Condition":{"Normal":[{"dataItemId":"c1","value":""}]},"Events":{"Execution":"ACTIVE"})",
         core::RunState::running,
         core::DataQuality::good,
         {},
         {},
         {},
         {}},
        {"spindle speed",
         R"("Samples":{"SpindleSpeed":[{"dataItemId":"s","value":"1200.5"}]},"Events":{"Execution":"ACTIVE"})",
         core::RunState::running,
         core::DataQuality::good,
         {},
         {},
         {},
         1200.5},
        {"rotary velocity",
         R"("Samples":{"RotaryVelocity":[{"dataItemId":"s","value":800}]},"Events":{"Execution":"ACTIVE"})",
         core::RunState::running,
         core::DataQuality::good,
         {},
         {},
         {},
         800},
        {"spindle unavailable",
         R"("Samples":{"SpindleSpeed":"UNAVAILABLE"},"Events":{"Execution":"ACTIVE"})",
         core::RunState::running,
         core::DataQuality::good,
         {},
         {},
         {},
         {}},
        // Words that read as numbers but are none a record could carry.
        {"spindle NaN",
         R"("Samples":{"SpindleSpeed":[{"dataItemId":"s","value":"NaN"}]},"Events":{"Execution":"ACTIVE"})",
         core::RunState::running,
         core::DataQuality::good,
         {},
         {},
         {},
         {}},
        {"spindle infinity",
         R"("Samples":{"RotaryVelocity":[{"dataItemId":"s","value":"-Infinity"}]},"Events":{"Execution":"ACTIVE"})",
         core::RunState::running,
         core::DataQuality::good,
         {},
         {},
         {},
         {}},
    };
    // A fresh state per row keeps the observations of one case out of the next.
    for (const auto& c : cases) {
        auto state = device_state("Mill");
        // The helper adds an agent stream whose execution is READY. If that leaked into the
        // device's observations, the row without an execution would come out idle instead of
        // running.
        const auto r = read_current(state, streams_doc(1, 2, c.component));
        EXPECT_EQ(r.status.state, c.state) << c.label;
        EXPECT_EQ(r.quality, c.quality) << c.label;
        EXPECT_EQ(r.value_quality, c.value_quality) << c.label;
        EXPECT_EQ(r.status.alarm_code, c.alarm_code) << c.label;
        EXPECT_EQ(r.status.alarm_message, c.alarm_message) << c.label;
        // Reduces the optional spindle to an optional speed, so rows that expect no spindle and
        // rows that expect a number share one comparison. The unavailable, NaN and infinite values
        // must all give no spindle.
        EXPECT_EQ(r.spindle ? std::optional<double>(r.spindle->speed) : std::nullopt, c.spindle) << c.label;
        if (r.spindle) EXPECT_EQ(r.spindle->load, std::nullopt);
        EXPECT_TRUE(r.axes.empty());
    }
    // An empty map gives the same assumed running state as a document without an execution, with
    // the flag that says it was assumed.
    EXPECT_EQ(derive_snapshot({}).state, core::RunState::running);
    EXPECT_TRUE(derive_snapshot({}).no_execution);
}

// Two items share the name temp, and the document lists t2 before t1. Walking by key visits t1
// first, so it gets the plain label and t2 becomes "temp#t2"; walking in document order would swap
// them and make labels depend on how the agent arranged its reply.
TEST(MtConnectStreams, ObservationsAreWalkedInKeyOrderAndLabelledOnce) {
    auto state = device_state("Mill");
    const auto r = read_current(
        state,
        streams_doc(1, 2,
                    R"("Samples":{"Temperature":[{"dataItemId":"t2","name":"temp","value":40},)"
                    R"({"dataItemId":"t1","name":"temp","value":30}]},)"
                    R"("Events":{"Block":{"nested":{"value":"G1 X1"}},"Line":{"sub":{"deeper":5}},"Part":null})"));
    // Objects without a value member are descended into, and the innermost member name becomes the
    // label: Line holding sub holding deeper gives just "deeper". The null Part adds no entry.
    EXPECT_EQ(r.metadata, (core::RecordMetadata{{"temp", 30}, {"temp#t2", 40}, {"nested", "G1 X1"}, {"deeper", 5}}));
}

TEST(MtConnectStreams, ObservationFieldsReadTheirMembers) {
    // Expects the text to read as exactly one observation. The empty fallback avoids calling
    // front() on an empty list after that expectation has failed.
    const auto one = [](const std::string& text) {
        auto list = read_observation("Execution", json::parse(text));
        EXPECT_EQ(list.size(), 1u) << text;
        return list.empty() ? MtConnectObservation{} : list.front();
    };
    // Both value and result are present to show that value wins; the result "x" must not appear.
    auto o = one(R"({"dataItemId":"e","name":"exec","nativeCode":"7","sequence":"+12",)"
                 R"("timestamp":"2024-05-01T10:00:01.25Z","value":"ACTIVE","result":"x"})");
    EXPECT_EQ(o.value, json("ACTIVE"));
    EXPECT_EQ(o.sequence, 12u);
    EXPECT_EQ(o.data_item_id, "e");
    EXPECT_EQ(o.name, "exec");
    EXPECT_EQ(o.native_code, "7");
    EXPECT_EQ(core::format_rfc3339(*o.timestamp), "2024-05-01T10:00:01.250Z");
    // dataValue is preferred over value, so 1 is taken and 2 ignored.
    EXPECT_EQ(one(R"({"dataValue":1,"value":2})").value, json(1));
    // A member that is present but null still makes an observation, holding null.
    EXPECT_EQ(one(R"({"text":null})").value, json(nullptr));
    // A negative number, a fraction, trailing letters, 2 to the power of 64 (one more than 64 bits
    // can hold) and a sign without digits. Each loses its sequence but stays an observation, so in
    // a sample it counts as unnumbered.
    for (const char* bad :
         {R"({"value":1,"sequence":-1})", R"({"value":1,"sequence":1.5})", R"({"value":1,"sequence":"12a"})",
          R"({"value":1,"sequence":"18446744073709551616"})", R"({"value":1,"sequence":"+"})"})
        EXPECT_EQ(one(bad).sequence, std::nullopt) << bad;
    EXPECT_EQ(one(R"({"value":1,"timestamp":"yesterday"})").timestamp, std::nullopt);
    // A numeric id is not turned into text; the field stays empty, and the key then has to come
    // from the element and name.
    EXPECT_EQ(one(R"({"value":1,"dataItemId":5})").data_item_id, std::nullopt);
    // A bare scalar is itself the value, with no object around it.
    EXPECT_EQ(one("true").value, json(true));

    // Keys decide which observation replaces which. An id wins over everything else. Without one,
    // Warning and Fault share the condition: prefix instead of using their element, so a change of
    // level under the same name lands on the same entry.
    const struct {
        MtConnectObservation o;
        const char* key;
    } keys[] = {
        {{.element = "Execution", .data_item_id = "e1"}, "e1"},
        {{.element = "Warning", .name = "coolant"}, "condition:coolant"},
        {{.element = "Fault"}, "condition:"},
        {{.element = "Execution"}, "Execution"},
        {{.element = "Execution", .name = "x"}, "Execution:x"},
    };
    for (const auto& k : keys) EXPECT_EQ(observation_key(k.o), k.key);
}

TEST(MtConnectStreams, ASampleGivesOneRecordPerStateChange) {
    auto state = device_state("Mill");
    // Leaves the device running, so the READY in the sample below counts as a change.
    read_current(state, streams_doc(1, 10, R"("Events":{"Execution":[{"dataItemId":"e","value":"ACTIVE"}]})"));
    // Sequence 13 is listed before 11, and 12 sits in another section, so correct records depend
    // on the reader ordering by sequence and not by position.
    auto records = read_streams_document(
        state,
        json::parse(streams_doc(
            1, 14,
            R"("Events":{"Execution":[{"dataItemId":"e","value":"ACTIVE","sequence":13,"timestamp":"2024-05-01T10:00:13Z"},)"
            R"({"dataItemId":"e","value":"READY","sequence":11,"timestamp":"2024-05-01T10:00:11Z"}]},)"
            R"("Samples":{"SpindleSpeed":[{"dataItemId":"s","value":100,"sequence":12,"timestamp":"2024-05-01T10:00:12Z"}]})",
            "Mill", "2024-05-01T10:00:20Z")),
        ReadMode::sample);
    ASSERT_TRUE(records) << records.error().message;
    // In sequence order, 11 turns running into idle and gives a record, 12 sets the speed and
    // gives none, and 13 turns idle into running and gives the second. Nothing follows that last
    // change, so no closing record is added.
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].status.state, core::RunState::idle);
    EXPECT_EQ(core::format_rfc3339((*records)[0].timestamp), "2024-05-01T10:00:11Z");
    EXPECT_EQ((*records)[1].status.state, core::RunState::running);
    EXPECT_EQ(core::format_rfc3339((*records)[1].timestamp), "2024-05-01T10:00:13Z");
    // The speed arrived at sequence 12 without a record of its own; the next record shows it
    // because observations accumulate in the device's map.
    EXPECT_EQ((*records)[1].spindle->speed, 100);
    EXPECT_EQ(state.next_sequence, 14u);

    // A change of something other than the state waits for the closing record.
    auto quiet = read_streams_document(
        state,
        json::parse(streams_doc(1, 15, R"("Samples":{"SpindleSpeed":[{"dataItemId":"s","value":50,"sequence":14}]})",
                                "Mill", "2024-05-01T10:00:30Z")),
        ReadMode::sample);
    // The state stays running while the speed goes from 100 to 50, so the closing record is the
    // sole one. Its time is the header's creationTime, as the observation carries none.
    ASSERT_EQ(quiet->size(), 1u);
    EXPECT_EQ(quiet->front().spindle->speed, 50);
    EXPECT_EQ(core::format_rfc3339(quiet->front().timestamp), "2024-05-01T10:00:30Z");

    // A sample without observations still returns one record, built from what the map already
    // holds and stamped with the new creation time.
    auto empty = read_streams_document(
        state, json::parse(streams_doc(1, 15, R"("Events":{})", "Mill", "2024-05-01T10:00:40Z")), ReadMode::sample);
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_EQ(core::format_rfc3339(empty->front().timestamp), "2024-05-01T10:00:40Z");
}

// Members of the stream itself read as unnumbered observations and sort
// first; however many there are, each state change after them costs no walk
// over all of them (before, 20000 of them took minutes).
TEST(MtConnectStreams, ManyUnnumberedMembersStillGiveOneRecordPerStateChange) {
    auto state = device_state("Mill");
    read_current(state, streams_doc(1, 10, R"("Events":{"Execution":[{"dataItemId":"e","value":"ACTIVE"}]})"));
    std::string members;
    // Each piece ends in a comma so that the Events member can follow directly. The names differ,
    // which makes 20,000 separate entries in the map.
    for (int i = 0; i < 20'000; ++i) members += fmt::format(R"("m{}":"v",)", i);
    auto records = read_streams_document(
        state,
        json::parse(streams_doc(1, 13,
                                members + R"("Events":{"Execution":[)"
                                          R"({"dataItemId":"e","value":"READY","sequence":11},)"
                                          R"({"dataItemId":"e","value":"ACTIVE","sequence":12}]})")),
        ReadMode::sample);
    ASSERT_TRUE(records) << records.error().message;
    // The unnumbered members bring no records of their own: the two come from sequence 11 (running
    // to idle) and 12 (idle to running).
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].status.state, core::RunState::idle);
    EXPECT_EQ((*records)[1].status.state, core::RunState::running);
}

// A value the agent repeats a million times costs what its distinct data
// items cost, not a list of every repeat: the body limit bounds the bytes
// received, and what is built from them must stay near that.
TEST(MtConnectStreams, RepeatedValuesCostMemoryNearTheirText) {
    // Builds a JSON array of at least 256 KiB by repeating one element. For the bare value 1 that
    // is about 131,000 elements, more than kMaxStreamObservations, yet a current read must accept
    // them because it counts distinct data items, not repeats.
    const auto repeated = [](const std::string& one) {
        std::string list;
        while (list.size() < (256u << 10)) list += (list.empty() ? "" : ",") + one;
        return "[" + list + "]";
    };
    const std::string bare = repeated("1");
    const std::string active = repeated(R"({"dataItemId":"e","value":"ACTIVE"})");
    const std::string unnumbered = repeated(R"({"value":"READY"})");
    const struct {
        const char* what;
        std::string component;
        bool current;  // else the sample's cost
    } cases[] = {
        {"bare values, current", R"("Events":{"x":)" + bare + "}", true},
        {"one item, current", R"("Events":{"Execution":)" + active + "}", true},
        {"bare values, sample", R"("Events":{"x":)" + bare + "}", false},
        {"unnumbered changes, sample", R"("Events":{"Execution":)" + unnumbered + "}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = device_state("Mill");
        const std::string text = streams_doc(1, 10, c.component);
        const auto doc = json::parse(text);
        // Created after the text and the parsed document, so that their own allocations do not
        // count as the cost of the read.
        core::test_support::HeapPeak heap;
        if (c.current) {
            const auto records = read_streams_document(state, doc, ReadMode::current);
            ASSERT_TRUE(records) << records.error().message;
            ASSERT_EQ(records->size(), 1u);
            // The repeats share one key, so the map ends with a single entry however long the list
            // is.
            EXPECT_EQ(state.observations.size(), 1u);
        } else {
            // The limit of 1000 is far below the number of repeats, so the walk has to stop early
            // and report too_many instead of a full count.
            const auto cost = sample_cost(state, doc, 1000);
            EXPECT_TRUE(cost.too_many);
        }
        // The peak is optional, so the check is skipped where no figure is available. For 256 KiB
        // of text the bound is roughly 4 MiB.
        if (const auto peak = heap.peak()) EXPECT_LE(*peak, 16 * text.size());
    }
}

// What a sample's records copy stays within what its cost counts, so the
// gate before the read sees long names and alarm codes, not only values (a
// 15 MB native code passed it and cost 14 GiB over 1,000 state changes).
TEST(MtConnectStreams, TheSampleCostCountsEverythingItsRecordsCopy) {
    // Ten observations of one item, numbered 11 to 20, alternating between two values. Since a
    // comes first and differs from the state the current read left, each one is a state change,
    // and each makes a record that copies the metadata again.
    const auto toggles = [](const char* element, const char* a, const char* b) {
        std::string list;
        for (int i = 0; i < 10; ++i)
            list += fmt::format(R"({}{{"dataItemId":"t","value":"{}","sequence":{}}})", i ? "," : "", i % 2 ? b : a,
                                11 + i);
        return fmt::format(R"("Events":{{"{}":[{}]}})", element, list);
    };
    // Zero-padded to 24 characters, these are the longest keys in the table. The upper bound at
    // the end of the loop relies on that length, so a longer id here needs a wider margin there.
    std::string long_ids;
    for (int i = 0; i < 10; ++i) long_ids += fmt::format(R"(,{{"dataItemId":"{:024}","value":"123.4"}})", i);
    // Ten names of 2049 characters add about 20 KB of labels to a record, and so about 200 KB over
    // ten records, while their values are tiny. A cost that weighed values alone would miss nearly
    // all of it.
    std::string named_items;
    for (int i = 0; i < 10; ++i)
        named_items += fmt::format(R"(,{{"dataItemId":"d{}","name":"{}{}","value":1}})", i, std::string(2048, 'n'), i);
    const struct {
        const char* what;
        std::string current;
        std::string sample;
    } cases[] = {
        {"ordinary items", R"("Events":{"Execution":[{"dataItemId":"e","value":"ACTIVE"}]})",
         toggles("Execution", "READY", "ACTIVE")},
        {"long names", R"("Events":{"Execution":[{"dataItemId":"e","value":"ACTIVE"})" + named_items + "]}",
         toggles("Execution", "READY", "ACTIVE")},
        {"long ids without names", R"("Events":{"Execution":[{"dataItemId":"e","value":"ACTIVE"})" + long_ids + "]}",
         toggles("Execution", "READY", "ACTIVE")},
        {"a long alarm code",
         R"("Condition":{"Fault":[{"dataItemId":"f","nativeCode":")" + std::string(100000, 'C') + R"(","value":")" +
             std::string(50000, 'm') + R"("}]})",
         toggles("Availability", "UNAVAILABLE", "AVAILABLE")},
        {"colliding names",
         R"("Events":{"Execution":[{"dataItemId":"e","name":"same","value":"ACTIVE"},)"
         R"({"dataItemId":"x","name":"same","value":"v"}]})",
         toggles("Execution", "READY", "ACTIVE")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = device_state("Mill");
        read_current(state, streams_doc(1, 10, c.current));
        const auto doc = json::parse(streams_doc(1, 30, c.sample));
        // Asked before the sample is read, because the cost depends on the observations held now
        // and the read will change them.
        const auto cost = sample_cost(state, doc, 1000);
        ASSERT_FALSE(cost.too_many);
        auto records = read_streams_document(state, doc, ReadMode::sample);
        ASSERT_TRUE(records) << records.error().message;
        // Adds up what the records really carry: labels, metadata values and both alarm texts,
        // counted again for every record that holds a copy.
        std::size_t copied = 0;
        for (const auto& record : *records) {
            for (const auto& [label, value] : record.metadata) copied += label.size() + core::json_value_weight(value);
            copied += record.status.alarm_code.value_or("").size() + record.status.alarm_message.value_or("").size();
        }
        // The estimate may be too high but not too low; otherwise a sample could pass the gate and
        // then build more than was allowed.
        EXPECT_LE(copied, cost.bytes);
        // And no more than that with each entry's "#key" (keys here are at
        // most 24 bytes): an over-count refuses samples that fit.
        EXPECT_LE(cost.bytes, copied + 26 * cost.entries) << copied;
    }
}

// A current document is bounded by its size only, and its distinct data
// items would all stay in the map: past the bound a sample refuses too, it
// is refused, and the device keeps what it had, its agent's place included.
TEST(MtConnectStreams, ACurrentOfTooManyDataItemsIsRefusedAndTheMapKept) {
    auto state = device_state("Mill");
    ASSERT_TRUE(read_streams_document(state, json::parse(streams_doc(1, 10, R"("Events":{"Execution":"ACTIVE"})")),
                                      ReadMode::current));
    // Builds n members with distinct names, k0, k1 and so on, so that n is also the number of
    // distinct data items.
    const auto members = [](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += fmt::format("{}\"k{}\":0", i == 0 ? "" : ",", i);
        return R"("Events":{)" + text + "}";
    };
    // The refused read works on a copy, so the accepted one further down starts from the same
    // untouched state.
    auto past = state;
    // One item past the limit. The header carries a new instance id and sequence, so applying it
    // before the count is checked would show up in the values compared below.
    const auto refused = read_streams_document(
        past, json::parse(streams_doc(2, 99, members(kMaxStreamObservations + 1))), ReadMode::current);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "current holds more than 100000 observations");
    EXPECT_EQ(past.observations.size(), 1u);
    EXPECT_EQ(past.instance_id, 1u);
    EXPECT_EQ(past.next_sequence, 10u);

    // Exactly at the limit, which is still accepted.
    const auto within = read_streams_document(state, json::parse(streams_doc(2, 99, members(kMaxStreamObservations))),
                                              ReadMode::current);
    ASSERT_TRUE(within) << within.error().message;
    // The earlier Execution entry is gone; had it been kept beside the new items, the map would
    // hold one more than the limit.
    EXPECT_EQ(state.observations.size(), kMaxStreamObservations);
    EXPECT_EQ(state.next_sequence, 99u);
}

// Warning and Normal are different elements, but both carry the id cool and so share a key. The
// Normal overwrites the Warning instead of standing beside it, which is what clears the alarm.
TEST(MtConnectStreams, ANormalConditionReplacesTheWarningOfTheSameItem) {
    auto state = device_state("Mill");
    const auto alarm = read_current(
        state,
        streams_doc(1, 2,
                    R"("Condition":{"Warning":[{"dataItemId":"cool","nativeCode":"E42","value":"Coolant low"}]},)"
                    R"("Events":{"Execution":"ACTIVE"})"));
    EXPECT_EQ(alarm.status.state, core::RunState::alarm);
    auto cleared = read_streams_document(
        state,
        json::parse(streams_doc(1, 3, R"("Condition":{"Normal":[{"dataItemId":"cool","sequence":2,"value":""}]})")),
        ReadMode::sample);
    ASSERT_TRUE(cleared);
    ASSERT_EQ(cleared->size(), 1u);
    // Running comes from the ACTIVE execution of the earlier current read, as the sample brings
    // nothing but the condition.
    EXPECT_EQ(cleared->front().status.state, core::RunState::running);
    EXPECT_EQ(cleared->front().status.alarm_code, std::nullopt);
}

TEST(MtConnectStreams, TheHeaderIsFoundDepthFirstAndKeptWhenAbsent) {
    // The header sits inside an object in the second element of an array, so finding it takes a
    // search through both containers.
    const json doc = json::parse(R"([{"x":1},{"a":{"Header":{"instanceId":"9","nextSequence":-1}}}])");
    ASSERT_NE(find_header(doc), nullptr);
    EXPECT_EQ(mtconnect_header_u64(doc, "instanceId"), 9u);
    // A negative number counts as absent rather than wrapping round to a huge unsigned value.
    EXPECT_EQ(mtconnect_header_u64(doc, "nextSequence"), std::nullopt);
    // A Header that is an array has no members to read, so the lookup gives nothing instead of
    // failing.
    EXPECT_EQ(mtconnect_header_u64(json::parse(R"({"Header":[1]})"), "instanceId"), std::nullopt);
    auto state = device_state();
    state.instance_id = 4;
    state.next_sequence = 5;
    // Without a header the read still succeeds and yields a record, and the instance id and
    // sequence set above must survive it.
    read_current(state, R"({"Streams":{}})");
    EXPECT_EQ(state.instance_id, 4u);
    EXPECT_EQ(state.next_sequence, 5u);
    // The word is matched without regard to case, and a number such as 0 does not count as
    // unavailable.
    EXPECT_TRUE(is_unavailable(json("Unavailable")));
    EXPECT_FALSE(is_unavailable(json(0)));
}

}  // namespace
}  // namespace kelm::sources::mtconnect
