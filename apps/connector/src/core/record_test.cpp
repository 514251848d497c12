/*
 * Feeds small JSON and YAML inputs to the typed-record reader and compares either the value read
 * or the exact error text, path included. Many cases go through error_of and value_of, which parse
 * into a JSON tree first; nlohmann::json objects sort their keys and hold each key once, so the
 * test about document order and repeated keys reads the text directly instead. The expected
 * phrases, field lists and positions come from the declarations in record_test_types.hpp, so
 * renaming or reordering a field there changes the messages expected here.
 */
#include "core/record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_value_source.hpp"
#include "core/record_test_types.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::core {
namespace {

using nlohmann::json;

// The error text a reader gives for a JSON value, with its path in front.
template <class T>
std::string error_of(std::string_view text) {
    // json::parse throws on malformed text, so the input has to be valid JSON; a broken literal
    // ends the test with an exception, not with a reader error.
    auto r = read_json_value<T>(json::parse(text));
    // This text equals none of the expected messages, so an unexpected success shows up as an
    // ordinary string mismatch in the caller.
    if (r) return "<read without error>";
    return r.error().with_path();
}

// Reads a JSON text that should be accepted. A failure is recorded with the reader's message and a
// default T is returned, so the calling test carries on with its comparisons; T must therefore be
// default-constructible.
template <class T>
T value_of(std::string_view text) {
    auto r = read_json_value<T>(json::parse(text));
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().with_path());
    return r ? std::move(*r) : T{};
}

// The input owns its text because some tables join pieces at run time, which yields temporary
// strings. The message can be a view since the expected texts are string literals.
struct ErrorCase {
    std::string input;
    std::string_view message;
};

TEST(RecordRead, ReportsFirstMissingRequiredFieldInDeclaredOrder) {
    // Sample requires machine, source and status, declared in that order. When several are missing
    // the first one is named: {} lacks three and reports `machine`. An empty string counts as
    // present, so the case with "source":"" goes on to report `status`.
    const ErrorCase cases[] = {
        {R"({})", "missing field `machine`"},
        {R"({"status":{"state":"idle"},"source":"s"})", "missing field `machine`"},
        {R"({"machine":{"id":"m"},"status":{"state":"idle"}})", "missing field `source`"},
        {R"({"machine":{"id":"m"},"source":""})", "missing field `status`"},
        // A bad value is reported before anything missing.
        {R"({"axes":5})", "axes: invalid type: integer `5`, expected a sequence"},
        {R"({"machine":{"name":"n"},"source":"s","status":{"state":"idle"}})", "machine: missing field `id`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Sample>(c.input), c.message) << c.input;
}

TEST(RecordRead, RefusesUnknownKeysListingDeclaredNames) {
    // Keys are matched against the declared names, not the C++ members: Status declares
    // `alarmCode` for alarm_code, so the snake-case spelling is refused although a member of that
    // name exists.
    EXPECT_EQ(error_of<Status>(R"({"alarm_code":"x","state":"idle"})"),
              "unknown field `alarm_code`, expected one of `alarmCode`, `alarmMessage`, `state`");
    // The list phrase depends on the number of declared names: three or more get "one of", two are
    // joined by "or", and a single one stands alone.
    EXPECT_EQ(error_of<Spindle>(R"({"rpm":1})"), "unknown field `rpm`, expected `load` or `speed`");
    EXPECT_EQ(error_of<Strict>(R"({"other":1})"), "unknown field `other`, expected `only`");
    // With no names to list the message ends differently, and a null value does not make the
    // unknown key acceptable.
    EXPECT_EQ(error_of<Empty>(R"({"x":null})"), "unknown field `x`, there are no fields");
    EXPECT_EQ(error_of<Ref>(R"({"machine_id":"m"})"), "unknown field `machine_id`, expected `id` or `name`");
}

TEST(RecordRead, IgnoresUnknownKeysWhateverTheyHold) {
    // Connector sets no unknown-key policy, so `colour` is passed over. Its value nests a sequence
    // and a map, which must be skipped whole for `name` to be read correctly after it.
    const auto c = value_of<Connector>(R"({"colour":[1,"x",null,{"a":[]}],"name":"n"})");
    EXPECT_EQ(c.name, "n");
}

TEST(RecordRead, AliasFillsTheSameFieldAndRepeatNamesMainSpelling) {
    EXPECT_EQ(value_of<Connector>(R"({"port":8080})").port, 8080);
    EXPECT_EQ(value_of<Connector>(R"({"health_check_port":8081})").port, 8081);
    // The two keys are different strings, so both survive json::parse. The sorted tree yields
    // `health_check_port` first and `port` second; the alias is the repeat, yet the message gives
    // the declared spelling.
    EXPECT_EQ(error_of<Connector>(R"({"port":1,"health_check_port":2})"), "duplicate field `health_check_port`");
}

// Probes the edges of the integer widths, such as 65535 and 65536 for u16. A number out of range
// is an invalid value, while the wrong kind is an invalid type: 1.0 is refused for u16 although it
// is whole.
TEST(RecordRead, IntegerWidths) {
    struct Case {
        std::string_view key;
        std::string_view value;
        std::string_view message;  // empty: accepted
    };
    // 9223372036854775808 is 2^63, one above the largest i64. The JSON tree holds it as an
    // unsigned number, so it has to be checked against the limit before any conversion to signed,
    // or it would wrap to a negative value.
    const Case cases[] = {
        {"u16", "65535", ""},
        {"u16", "0", ""},
        {"u16", "65536", "u16: invalid value: integer `65536`, expected u16"},
        {"u16", "-1", "u16: invalid value: integer `-1`, expected u16"},
        {"u16", "1.0", "u16: invalid type: floating point `1.0`, expected u16"},
        {"u16", R"("123")", "u16: invalid type: string \"123\", expected u16"},
        {"u16", "true", "u16: invalid type: boolean `true`, expected u16"},
        {"u8", "255", ""},
        {"u8", "256", "u8: invalid value: integer `256`, expected u8"},
        {"u32", "4294967295", ""},
        {"u32", "4294967296", "u32: invalid value: integer `4294967296`, expected u32"},
        {"u64", "18446744073709551615", ""},
        {"u64", "-5", "u64: invalid value: integer `-5`, expected u64"},
        {"i8", "-128", ""},
        {"i8", "128", "i8: invalid value: integer `128`, expected i8"},
        {"i16", "-32769", "i16: invalid value: integer `-32769`, expected i16"},
        {"i32", "2147483647", ""},
        {"i64", "-9223372036854775808", ""},
        {"i64", "9223372036854775808", "i64: invalid value: integer `9223372036854775808`, expected i64"},
        {"i64", "null", "i64: invalid type: null, expected i64"},
        {"f64", "5", ""},
        {"f64", "-5", ""},
        {"f64", R"("5")", "f64: invalid type: string \"5\", expected f64"},
    };
    for (const auto& c : cases) {
        // The value is spliced in as it stands, so the table holds JSON literals: 65535 gives
        // {"u16":65535}, while the entry with its own quotes gives {"u16":"123"}.
        const std::string text = "{\"" + std::string(c.key) + "\":" + std::string(c.value) + "}";
        // Widths has no required field, so an object with one key is enough for the read to
        // succeed.
        if (c.message.empty())
            EXPECT_TRUE(read_json_value<Widths>(json::parse(text)).has_value()) << text;
        else
            EXPECT_EQ(error_of<Widths>(text), c.message) << text;
    }
    // Acceptance alone would miss a wrapped or truncated number, so these compare the value
    // itself: the integer -7 becomes -7.0 and the 64-bit extremes arrive intact.
    EXPECT_EQ(value_of<Widths>(R"({"f64":-7})").f64, -7.0);
    EXPECT_EQ(value_of<Widths>(R"({"i64":-9223372036854775808})").i64, INT64_MIN);
    EXPECT_EQ(value_of<Widths>(R"({"u64":18446744073709551615})").u64, UINT64_MAX);
}

TEST(RecordRead, StrictNullsAreWrongTypesExceptForOptionals) {
    // Holds the required members in valid form, so that the null placed before them is the sole
    // fault. It carries no braces; the cases that use it add both.
    const std::string base = R"("machine":{"id":"m"},"source":"s","status":{"state":"idle"})";
    const ErrorCase cases[] = {
        {R"({"axes":null,)" + base + "}", "axes: invalid type: null, expected a sequence"},
        {R"({"states":null,)" + base + "}", "states: invalid type: null, expected a map"},
        {R"({"machine":null,"source":"s","status":{"state":"idle"}})",
         "machine: invalid type: null, expected struct MachineRef"},
        {R"({"source":null,"machine":{"id":"m"},"status":{"state":"idle"}})",
         "source: invalid type: null, expected a string"},
        {R"({"status":null,"machine":{"id":"m"},"source":"s"})",
         "status: invalid type: null, expected struct TelemetryStatus"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Sample>(c.input), c.message) << c.input;

    // An optional member takes null as absent, both directly in Sample and one level down in
    // `machine`.
    const auto s =
        value_of<Sample>(R"({"spindle":null,"machine":{"id":"m","name":null},"source":"s","status":{"state":"idle"}})");
    EXPECT_FALSE(s.spindle.has_value());
    EXPECT_FALSE(s.machine.name.has_value());
}

TEST(RecordRead, ConfigurationNullsReadAsEmpty) {
    // Under NullPolicy::config a null stands for an empty list, an empty map or a default nested
    // record. `mcp` is not optional, so its null gives Mcp{} with enabled true; `push_queue` is
    // optional and stays without a value.
    const auto c = value_of<Connector>(
        R"({"cors_origins":null,"push_headers":null,"push_queue":null,"mcp":null,"api_token":null})");
    EXPECT_TRUE(c.origins.empty());
    EXPECT_TRUE(c.headers.empty());
    EXPECT_FALSE(c.queue.has_value());
    EXPECT_EQ(c.mcp, Mcp{});
    EXPECT_FALSE(c.token.has_value());
    // `bind_addr` does not occur in the input, so its member initializer survives the read.
    EXPECT_EQ(c.bind_addr, "127.0.0.1");

    // The whole record given as null takes every default.
    EXPECT_EQ(value_of<Connector>("null"), Connector{});
    // A null record with a required field fails as an empty map would.
    EXPECT_EQ(error_of<Connector>(R"({"push_queue":{}})"), "push_queue: missing field `enabled`");
    // Scalars stay strict.
    EXPECT_EQ(error_of<Connector>(R"({"name":null})"), "name: invalid type: null, expected a string");
    // The map's entries are still checked as strings, and the entry's key becomes a path step
    // after `push_headers`.
    EXPECT_EQ(error_of<Connector>(R"({"push_headers":{"a":5}})"),
              "push_headers.a: invalid type: integer `5`, expected a string");
    // Null is the one non-map value shown to be accepted for this record; a boolean still fails as
    // a wrong type.
    EXPECT_EQ(error_of<Connector>(R"({"mcp":true})"), "mcp: invalid type: boolean `true`, expected struct McpConfig");
}

TEST(RecordRead, ConfigurationDefaults) {
    // Keys left out keep their member initializers: the queue gives just `enabled`, so 500 and
    // evict_oldest remain, and `mcp` gives just `read_only`, so its enabled stays true.
    const auto q = value_of<Connector>(R"({"push_queue":{"enabled":true},"mcp":{"read_only":true}})");
    // Ends the test when the queue is empty, because the next lines dereference the optional.
    ASSERT_TRUE(q.queue.has_value());
    EXPECT_EQ(q.queue->max_quota_mb, 500u);
    EXPECT_EQ(q.queue->on_full, Policy::evict_oldest);
    EXPECT_TRUE(q.mcp.enabled);
    EXPECT_TRUE(q.mcp.read_only);
}

TEST(RecordRead, ArrayForms) {
    // Elements are matched to fields by declared position, here alarmCode, alarmMessage and state.
    // A shorter array is accepted when the fields it leaves out are optional: ["m"] leaves Ref's
    // name empty.
    EXPECT_EQ(value_of<Status>(R"([null,null,"idle"])"), (Status{std::nullopt, std::nullopt, RunState::idle}));
    EXPECT_EQ(value_of<Spindle>(R"([null,1200])"), (Spindle{std::nullopt, 1200.0}));
    EXPECT_EQ(value_of<Ref>(R"(["m"])"), (Ref{"m", std::nullopt}));
    EXPECT_EQ(value_of<Ref>(R"(["m","n"])"), (Ref{"m", "n"}));
    // For a short array the number is the position of the first required field without an element,
    // not the array's size: [] reports 2 because both optional alarm fields pass as absent and
    // `state` at index 2 fails. An array that is too long reports its real size, 4 for four
    // elements.
    const ErrorCase cases[] = {
        {R"(["a","b"])", "invalid length 2, expected struct TelemetryStatus with 3 elements"},
        {R"([])", "invalid length 2, expected struct TelemetryStatus with 3 elements"},
        {R"([null,null,"idle",1])", "invalid length 4, expected fewer elements in array"},
        {R"([null,null,"Idle"])", "[2]: unknown variant `Idle`, expected one of `running`, `idle`, `alarm`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Status>(c.input), c.message) << c.input;
    EXPECT_EQ(error_of<Spindle>("[5]"), "invalid length 1, expected struct TelemetrySpindle with 2 elements");
    // Ref's required field comes first, so the same empty array fails at position 0 here.
    EXPECT_EQ(error_of<Ref>("[]"), "invalid length 0, expected struct MachineRef with 2 elements");
    EXPECT_EQ(error_of<Label>("[]"), "invalid length 0, expected struct Label with 1 element");
    // The reader attached to `id` also runs in the array form, and the path then shows the index
    // instead of the field name.
    EXPECT_EQ(error_of<Ref>(R"([""])"), "[0]: shorter than 1 characters");
    // Records without the array form refuse sequences as a wrong type.
    EXPECT_EQ(error_of<Connector>("[]"), "invalid type: sequence, expected struct ConnectorConfig");
}

TEST(RecordRead, EnumerationWords) {
    EXPECT_EQ(value_of<Status>(R"({"state":"idle"})").state, RunState::idle);
    // A word may also be written as a map whose single key is the word and whose value is null.
    EXPECT_EQ(value_of<Status>(R"({"state":{"alarm":null}})").state, RunState::alarm);
    // `HiGh` is accepted because EnumInfo<Level> supplies a parse function that folds case;
    // RunState has none, so `Running` is refused below.
    EXPECT_EQ(value_of<Connector>(R"({"level":"HiGh"})").level, Level::high);
    // The path tells the faults apart: a value that is not null is reported at state.alarm, while
    // an unknown word or a wrong number of keys is reported at `state` itself.
    const ErrorCase cases[] = {
        {R"({"state":"Running"})", "state: unknown variant `Running`, expected one of `running`, `idle`, `alarm`"},
        {R"({"state":{"alarm":1}})", "state.alarm: invalid type: integer `1`, expected unit"},
        {R"({"state":5})", "state: invalid type: integer `5`, expected string or map"},
        {R"({"state":{}})", "state: invalid value: map, expected map with a single key"},
        {R"({"state":{"idle":null,"alarm":null}})", "state: invalid value: map, expected map with a single key"},
        {R"({"state":{"bogus":null}})", "state: unknown variant `bogus`, expected one of `running`, `idle`, `alarm`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Status>(c.input), c.message) << c.input;
    EXPECT_EQ(error_of<Connector>(R"({"push_queue":{"enabled":true,"on_full":"Block"}})"),
              "push_queue.on_full: unknown variant `Block`, expected `evict_oldest` or `block`");
    EXPECT_EQ(error_of<Connector>(R"({"level":"medium"})"),
              "level: unknown variant `medium`, expected `low` or `high`");
}

TEST(RecordRead, ChoiceTaggedByMember) {
    EXPECT_EQ(value_of<Transport>(R"({"type":"serial","device":"/dev/ttyS0"})"), Transport(Serial{"/dev/ttyS0", 9600}));
    // The parsed tree yields host, port and type in that order, so the tag is met last; the reader
    // has to find it before it can choose the record for the other members.
    EXPECT_EQ(value_of<Transport>(R"({"port":9100,"host":"h","type":"tcp"})"), Transport(Tcp{"h", 9100}));
    // A tag of the wrong kind is reported at `type`, but a missing or unknown tag is reported at
    // the choice itself, without a path step. Once the tag is settled, the chosen record's own
    // errors come through.
    const ErrorCase cases[] = {
        {R"({"device":"d"})", "missing field `type`"},
        {R"({"type":"usb"})", "unknown variant `usb`, expected `tcp` or `serial`"},
        {R"({"type":5})", "type: invalid type: integer `5`, expected variant identifier"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum TransportConfig"},
        {R"({"type":"serial"})", "missing field `device`"},
        {R"({"type":"serial","device":1})", "device: invalid type: integer `1`, expected a string"},
        // The variant's own unknown-key policy applies; the tag is not unknown.
        {R"({"type":"tcp","host":"h","port":1,"tls":true})", "unknown field `tls`, expected `host` or `port`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Transport>(c.input), c.message) << c.input;
}

TEST(RecordRead, ChoiceTaggedByPositionOrWrittenAsArray) {
    // Positions follow Link's alternatives, serial 0 and tcp 1. Integers outside that range, -1
    // included, are invalid values, while 1.5 is refused by its type.
    EXPECT_EQ(value_of<Link>(R"({"type":1,"host":"h","port":2})"), Link(Tcp{"h", 2}));
    EXPECT_EQ(value_of<Link>(R"({"type":"tcp","host":"h","port":2})"), Link(Tcp{"h", 2}));
    EXPECT_EQ(value_of<Link>(R"(["tcp","h",2])"), Link(Tcp{"h", 2}));
    // The first element is the tag, as a word or a position, and the rest fill the record's fields
    // in order; with baud left out Serial keeps 9600.
    EXPECT_EQ(value_of<Link>(R"([0,"d"])"), Link(Serial{"d", 9600}));
    EXPECT_EQ(value_of<Link>(R"(["serial","d",1200])"), Link(Serial{"d", 1200}));
    // The counts treat the tag differently. ["tcp","h"] reports length 1: after the tag, host is
    // filled and port at position 1 is missing. ["serial","d",1,2] reports 4, the whole array, and
    // in ["tcp",1,2] the path [1] also counts the tag as element 0.
    const ErrorCase cases[] = {
        {R"({"type":2,"host":"h"})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"({"type":-1})", "invalid value: integer `-1`, expected variant index 0 <= i < 2"},
        {R"({"type":1.5})", "type: invalid type: floating point `1.5`, expected variant identifier"},
        {R"({"type":"usb"})", "unknown variant `usb`, expected `serial` or `tcp`"},
        {R"([])", "invalid length 0, expected internally tagged enum Link"},
        {R"(["usb"])", "unknown variant `usb`, expected `serial` or `tcp`"},
        {R"([7,"d"])", "invalid value: integer `7`, expected variant index 0 <= i < 2"},
        {R"(["tcp","h"])", "invalid length 1, expected struct variant Link::Tcp with 2 elements"},
        {R"(["serial","d",1,2])", "invalid length 4, expected fewer elements in array"},
        {R"(["tcp",1,2])", "[1]: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Link>(c.input), c.message) << c.input;
    // Choices that do not opt in keep the word-only map form.
    EXPECT_EQ(error_of<Transport>(R"(["tcp","h",2])"),
              "invalid type: sequence, expected internally tagged enum TransportConfig");
}

// Alternatives that are records of their own are named as such, and an
// empty array lacks the tag.
TEST(RecordRead, ChoiceOfOwnRecords) {
    EXPECT_EQ(value_of<OwnLink>(R"(["radio","uhf"])"), OwnLink(Radio{"uhf"}));
    // Link words the same two faults as "invalid length 0" and "struct variant Link::Tcp";
    // changing the shared wording for one choice must leave the other as it is.
    const ErrorCase cases[] = {
        {R"([])", "missing field `type`"},
        {R"(["tcp","h"])", "invalid length 1, expected struct Tcp with 2 elements"},
        {R"({"type":"tcp","host":1,"port":2})", "host: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<OwnLink>(c.input), c.message) << c.input;
}

TEST(RecordRead, UntaggedChoiceTriesEachAlternativeInOrder) {
    EXPECT_EQ(value_of<Target>(R"({"host":"h","port":1})"), Target(Tcp{"h", 1}));
    // A string does not fit the Tcp record, so the second alternative takes it.
    EXPECT_EQ(value_of<Target>(R"("10.0.0.1")"), Target(std::string("10.0.0.1")));
    // The alternatives' own errors are dropped: for {"host":"h"} Tcp lacks its port and the string
    // reader meets a map, yet the message names just the choice. The path to the element is kept.
    EXPECT_EQ(error_of<Target>("5"), "data did not match any variant of untagged enum Target");
    EXPECT_EQ(error_of<std::vector<Target>>(R"(["a",{"host":"h"}])"),
              "[1]: data did not match any variant of untagged enum Target");
}

TEST(RecordRead, HandsLeftoverEntriesToInnerReader) {
    // Printer declares `name` alone; type, host and port are handed to the Transport reader, which
    // finds its tag among them as in a map of its own.
    const auto p = value_of<Printer>(R"({"name":"p","type":"tcp","host":"h","port":9100})");
    EXPECT_EQ(p.name, "p");
    EXPECT_EQ(p.transport, Transport(Tcp{"h", 9100}));
    // The chosen record's key policy decides over the leftovers. Printer itself refuses no keys,
    // but `x` is handed on to Tcp, which does, so the list names `host` and `port` and leaves out
    // `name`.
    const ErrorCase cases[] = {
        {R"({"name":"p","host":"h"})", "missing field `type`"},
        {R"({"name":"p","type":"usb"})", "unknown variant `usb`, expected `tcp` or `serial`"},
        {R"({"type":"tcp","host":"h","port":1})", "missing field `name`"},
        {R"({"name":"p","type":"tcp","host":"h","port":1,"x":1})", "unknown field `x`, expected `host` or `port`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Printer>(c.input), c.message) << c.input;
    // The inner reader's error has to end up under the outer element's path; without that step the
    // message would start at `device` and not say which printer failed.
    EXPECT_EQ(error_of<std::vector<Printer>>(R"([{"name":"a","type":"serial","device":"d"},
                                                  {"name":"b","type":"serial","device":7}])"),
              "[1].device: invalid type: integer `7`, expected a string");
}

// The entries handed on keep their document order and repeats even when the
// inner reader is a choice that reads them twice (once for its tag).
TEST(RecordRead, HandedEntriesKeepOrderAndRepeatsThroughATaggedChoice) {
    // In the first two cases host and port are both wrong, and the one written first is reported:
    // host, then port. Sorted entries would give host both times. In the last two the inner reader
    // must still see both copies of a repeated key to refuse it.
    const ErrorCase cases[] = {
        {R"({"name":"p","type":"tcp","host":5,"port":"x"})", "host: invalid type: integer `5`, expected a string"},
        {R"({"port":"x","name":"p","host":5,"type":"tcp"})", "port: invalid type: string \"x\", expected u16"},
        {R"({"name":"p","type":"tcp","host":"h","port":1,"type":"tcp"})", "duplicate field `type`"},
        {R"({"host":"a","name":"p","type":"tcp","port":1,"host":"b"})", "duplicate field `host`"},
    };
    for (const auto& c : cases) {
        // Reads the text directly, since json::parse would sort the keys and merge the repeats
        // before the reader saw them.
        auto r = read_json_text<Printer>(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        const std::string message = r.error().with_path();
        // Cuts off the position that follows the message. Without the marker, find returns npos
        // and substr keeps the whole text, so the comparison still works.
        EXPECT_EQ(message.substr(0, message.find(" at line ")), c.message) << c.input;
    }
}

// Errors inside a tagged choice name the path once, whatever the front end.
TEST(RecordRead, ChoiceErrorsNameTheirPathOnceFromYaml) {
    // The inputs are top-level sequences, so the element index is the first path step. A path
    // added twice would read [1][1].port where [1].port is expected.
    const ErrorCase cases[] = {
        {"- type: tcp\n  host: h\n  port: 1\n- type: tcp\n  host: h\n  port: x",
         "[1].port: invalid type: string \"x\", expected u16"},
        {"- type: usb", "[0]: unknown variant `usb`, expected `tcp` or `serial`"},
        {"- type: serial", "[0]: missing field `device`"},
        {"- host: h", "[0]: missing field `type`"},
    };
    for (const auto& c : cases) {
        auto doc = parse_yaml_document(c.input);
        // Stops before *doc is used when the YAML itself does not parse.
        ASSERT_TRUE(doc.has_value());
        YamlSource src(*doc);
        auto r = read<std::vector<Transport>>(src);
        ASSERT_FALSE(r.has_value()) << c.input;
        const std::string message = r.error().with_path();
        EXPECT_EQ(message.substr(0, message.find(" at line ")), c.message) << c.input;
    }
}

TEST(RecordRead, KeepsUnknownMembers) {
    // The undeclared `Zed` and `alpha` go to extra, and the size check shows that the declared
    // `from` and `to` are not stored there as well. The absent `id` and `from_port` keep their
    // initializers.
    const auto e = value_of<Edge>(R"({"to":"b","from":"a","Zed":1,"alpha":{"b":[1,2.5],"a":null}})");
    EXPECT_EQ(e.id, "");
    EXPECT_EQ(e.from_port, "out");
    ASSERT_EQ(e.extra.size(), 2u);
    EXPECT_EQ(e.extra.at("Zed"), json(1));
    // Equality of JSON objects ignores the order of writing, so a before b here still matches the
    // input's b before a.
    EXPECT_EQ(e.extra.at("alpha"), json::parse(R"({"a":null,"b":[1,2.5]})"));
    EXPECT_EQ(error_of<Edge>(R"({"from":"a"})"), "missing field `to`");
}

TEST(RecordRead, ErrorsCarryThePathOfTheFailingValue) {
    // Three valid nodes with a trailing comma, so the node appended after them is the fourth and
    // has index 3.
    const std::string nodes = R"({"id":"a","type":"t"},{"id":"b","type":"t"},{"id":"c","type":"t"},)";
    EXPECT_EQ(error_of<Body>(R"({"flow":{"nodes":[)" + nodes + R"({"id":5,"type":"x"}]}})"),
              "flow.nodes[3].id: invalid type: integer `5`, expected a string");
    // A missing field is reported at the record that lacks it, nodes[3], whereas the bad value
    // above is reported one step deeper, at nodes[3].id.
    EXPECT_EQ(error_of<Body>(R"({"flow":{"nodes":[)" + nodes + R"({"id":"d"}]}})"),
              "flow.nodes[3]: missing field `type`");
    // Neither Doc nor Body declares the array form, so a sequence is a wrong type at both levels
    // and not a length error.
    EXPECT_EQ(error_of<Body>(R"({"flow":[]})"), "flow: invalid type: sequence, expected struct FlowDoc");
    EXPECT_EQ(error_of<Body>(R"({"flow":{"edges":{}}})"), "flow.edges: invalid type: map, expected a sequence");
    EXPECT_EQ(error_of<Body>(R"([])"), "invalid type: sequence, expected struct Body");
    EXPECT_EQ(error_of<Body>(R"({"flow":{"nodes":[5]}})"),
              "flow.nodes[0]: invalid type: integer `5`, expected struct FlowNode");
}

}  // namespace
}  // namespace kelm::core
