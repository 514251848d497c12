// The event, lookup and validate nodes as the engine runs them: routes
// compiled with the kinds of this build over a catalogue and a lookup store
// of the test's own, one record each through the real invocation run,
// judged by the trace, the verdict, the output and what a dry run records.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "events/event_catalogue.hpp"
#include "events/lookup_store.hpp"
#include "lookups/lookup_store.hpp"
#include "engine/compile/build_pipeline.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "nodes/event/event_node.hpp"
#include "nodes/lookup/lookup_node.hpp"
#include "nodes/validate/validate_node.hpp"
#include "engine/pipelines/pipeline_test_support.hpp"

namespace kelm::pipeline::compile::event_nodes_test {
namespace {

using executor::testing::run_record;
using executor::testing::RunOptions;
using executor::testing::RunResult;
using executor::testing::step_of;
using executor::testing::steps_of;
using executor::testing::verdict_of;
using executor::testing::with_stats;
using nlohmann::json;
using pipeline::testing::edge;
using pipeline::testing::node;
using pipeline::testing::pipeline;
using Steps = std::vector<std::string>;

// Only the name and the schema matter to these tests; the description and the owner are fixed
// fillers.
release::EventType test_type(std::string name, json schema) {
    release::EventType t;
    t.name = std::move(name);
    t.description = "a type of the test";
    t.owner = "tests";
    t.schema = std::move(schema);
    return t;
}

// The shipped types, with two replaced by schemas small enough to read:
// payment.confirmed requires a numeric amount and a method, and
// sales.daily_summary seven members a to g.
std::shared_ptr<events::EventCatalogue> test_catalogue() {
    // The catalogue is returned as shared and changeable, so a test can add, replace or remove
    // types while nodes built over it are still in use.
    auto catalogue = events::EventCatalogue::in_memory();
    // Since `method` is required and `amount` must be a number, a record like {"amount": "5"}
    // breaks two rules at once, one at the root and one at a path.
    EXPECT_TRUE(catalogue->register_type(test_type(
        "payment.confirmed",
        {{"type", "object"}, {"required", {"amount", "method"}}, {"properties", {{"amount", {{"type", "number"}}}}}})));
    // Seven required members are two more than a refusal lists, so an empty record shows how the
    // rest is counted.
    EXPECT_TRUE(catalogue->register_type(
        test_type("sales.daily_summary", {{"type", "object"}, {"required", {"a", "b", "c", "d", "e", "f", "g"}}})));
    return catalogue;
}

// The kinds of this build, with the test's catalogue and store in place of
// the process-wide ones.
NodeBuilders builders_over(std::shared_ptr<events::EventCatalogue> catalogue,
                           std::shared_ptr<events::LookupStore> store, BlockingRun blocking = {}) {
    // Starting from the default builders keeps the pass and event kinds as they are. The functions
    // set below hold the catalogue and the store by shared pointer, so both outlive the helper
    // that made them.
    NodeBuilders b = default_node_builders();
    b.event_type_known = [catalogue](std::string_view type) { return catalogue->get(type) != nullptr; };
    // The node gets the catalogue itself and no copy of a schema. The tests that change a type
    // after the route is built depend on this.
    b.make.validate = [catalogue](nodes::ValidateNodeSpec spec) -> NodePtr {
        return std::make_unique<nodes::validate::ValidateNode>(std::move(spec), catalogue);
    };
    b.make.lookup = [store](LookupParts parts) -> NodePtr {
        // The parts are moved into the node one by one; the blocking runner among them decides on
        // which thread the store is read.
        return std::make_unique<nodes::lookup::LookupNode>(std::move(parts.spec), std::move(parts.key),
                                                           std::move(parts.set), store, std::move(parts.blocking));
    };
    // This is assigned even when the caller gave no runner, so the default builders' own one is
    // not kept by accident.
    b.blocking = std::move(blocking);
    return b;
}

// src -> n (the node under test) -> done
std::shared_ptr<const executor::CompiledPipeline> route(const NodeBuilders& builders, NodeSpec under_test) {
    // The edges name the middle node n, so the spec handed in must carry that id. The helpers
    // event_node, validate_node and lookup_node all give it.
    auto built = build_pipeline(pipeline("src", {node("pass", "src"), std::move(under_test), node("pass", "done")},
                                         {edge("src", "n"), edge("n", "done")}),
                                {}, builders);
    EXPECT_TRUE(built) << (built ? "" : built.error().fmt());
    if (!built) return nullptr;
    return std::shared_ptr<const executor::CompiledPipeline>(std::move(*built));
}

// A recorder is passed by the tests that look at what a dry run writes down, and before_teardown
// by the one that has to wait for a thread pool.
RunResult run_event_flow(const std::shared_ptr<const executor::CompiledPipeline>& p, json record,
                         records::TestRecorder* recorder = nullptr, std::function<void()> before_teardown = {}) {
    RunOptions options;
    options.capture = true;
    options.recorder = recorder;
    options.before_teardown = std::move(before_teardown);
    // The lookup node's store read is bounded like any step; the pool's
    // threads may need a moment to start.
    options.limits.default_node_timeout_ms = 5000;
    return run_record(p, std::move(record), with_stats(), options);
}

// A run without a verdict or an output reads as JSON null, which differs from every object a test
// expects, so a comparison fails with a message where a dereference would crash.
json output_of(const RunResult& r) {
    return r.verdict && r.verdict->output ? *r.verdict->output : json();
}

// These are whole traces. kFailed has no step for done, so comparing with it also proves that
// nothing ran after the failing node.
const Steps kPassed = {"src:out:ok", "n:out:ok", "done:out:ok"};
const Steps kFailed = {"src:out:ok", "n:out:fail"};

// ---------------------------------------------------------------- event

NodeSpec event_node(json settings) {
    // A `{}` in a case table becomes a null json value, and value() throws on anything but an
    // object, so null has to be turned into an empty object first.
    if (settings.is_null()) settings = json::object();
    // The default applies when the case names no type of its own; an event_type given in the
    // settings is kept.
    settings["event_type"] = settings.value("event_type", "payment.confirmed");
    return node("event", "n", std::move(settings));
}

TEST(EventNode, WrapsTheRecordIntoAnEnvelope) {
    const auto builders = builders_over(test_catalogue(), lookups::LookupStore::open_memory());
    // Both `_hook` at the top and `_inner` inside order start with an underscore. The expected
    // data lacks the first and keeps the second, so reserved keys are stripped at the top level
    // and not further down.
    const json order = {{"_hook", {{"path", "/in"}}},
                        {"order", {{"id", "o-1"}, {"_inner", 1}}},
                        {"amount", 12.5},
                        {"payment", {{"ref", "p-9"}, {"at", "2026-10-30T12:00:00+02:00"}}},
                        {"day", "2026-10-30"},
                        {"secs", 1700000000},
                        {"millis", 1700000000000},
                        {"neg_secs", -1500},
                        {"list", {{{"n", 1}}}}};
    // Every template here points into the record, so this envelope takes no generated or default
    // value. payment.at carries an offset of two hours, and 12:00 becomes 10:00 UTC.
    const json stable = {{"event_id", "evt-${payment.ref}"},
                         {"source", "shop:${order.id}"},
                         {"occurred_at", "${payment.at}"},
                         {"subject", "${order.id}"},
                         {"correlation_id", "${payment.ref}"}};
    // The times show how numbers are read: 1700000000 as seconds and 1700000000000 as milliseconds
    // give the same instant, and -1500 seconds is 25 minutes before 1970, hence 23:35:00. Blanks
    // around an id are trimmed, while those inside "p-9  x" stay.
    const struct {
        const char* name;
        json settings;
        json expected;  // members of the output envelope that must match
    } cases[] = {
        {"every field from the record",
         stable,
         {{"event_id", "evt-p-9"},
          {"type", "payment.confirmed"},
          {"source", "shop:o-1"},
          {"occurred_at", "2026-10-30T10:00:00.000Z"},
          {"subject", "o-1"},
          {"correlation_id", "p-9"},
          {"data",
           {{"order", {{"id", "o-1"}, {"_inner", 1}}},
            {"amount", 12.5},
            {"payment", order["payment"]},
            {"day", "2026-10-30"},
            {"secs", 1700000000},
            {"millis", 1700000000000},
            {"neg_secs", -1500},
            {"list", order["list"]}}}}},
        {"data from a path",
         {{"data_from", "order"}, {"event_id", "x"}},
         {{"data", {{"id", "o-1"}, {"_inner", 1}}}, {"source", "modbus:press-1"}}},
        {"data from an array item", {{"data_from", "list.0"}, {"event_id", "x"}}, {{"data", {{"n", 1}}}}},
        {"a date is midnight UTC",
         {{"occurred_at", "${day}"}, {"event_id", "x"}},
         {{"occurred_at", "2026-10-30T00:00:00.000Z"}}},
        {"unix seconds",
         {{"occurred_at", "${secs}"}, {"event_id", "x"}},
         {{"occurred_at", "2023-11-14T22:13:20.000Z"}}},
        {"unix milliseconds",
         {{"occurred_at", "${millis}"}, {"event_id", "x"}},
         {{"occurred_at", "2023-11-14T22:13:20.000Z"}}},
        {"a small negative number counts seconds",
         {{"occurred_at", "${neg_secs}"}, {"event_id", "x"}},
         {{"occurred_at", "1969-12-31T23:35:00.000Z"}}},
        {"blanks around the time",
         {{"occurred_at", "  ${day} "}, {"event_id", "x"}},
         {{"occurred_at", "2026-10-30T00:00:00.000Z"}}},
        {"a constant id is kept as written", {{"event_id", " fixed "}}, {{"event_id", "fixed"}}},
        {"an id rendered with blanks around", {{"event_id", "${payment.ref}  x"}}, {{"event_id", "p-9  x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_event_flow(route(builders, event_node(c.settings)), order);
        ASSERT_EQ(steps_of(r.trace), kPassed);
        EXPECT_EQ(verdict_of(r), "done");
        const json out = output_of(r);
        // A member missing from the output reads as null and fails the comparison under its own
        // key, so one run reports every wrong member.
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(out.value(key, json()), value) << key;
        const auto* own = step_of(r, "n");
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->kind, "event");
        // A successful step also leaves a message: the event type and the id that the envelope
        // really got.
        EXPECT_EQ(own->message, "payment.confirmed " + out.value("event_id", std::string()));
    }
}

TEST(EventNode, DefaultsComeFromTheFrame) {
    const auto builders = builders_over(test_catalogue(), lookups::LookupStore::open_memory());
    // Blank templates count as left out.
    const auto p = route(builders, event_node({{"event_id", "   "}, {"subject", " "}, {"correlation_id", nullptr}}));
    // The clock is cut to whole milliseconds because the envelope's time has no finer digits.
    // Otherwise a start at .1239 would seem later than an envelope stamped .123 in the same
    // millisecond, and the lower bound below would fail now and then.
    const auto before = core::Instant::from_unix_millis(core::Instant::now().unix_millis());
    // `_schedule` is a reserved key like `_hook`, and the data must come out as {"amount": 1}
    // without it.
    const auto first = run_event_flow(p, {{"amount", 1}, {"_schedule", {{"id", "s"}}}});
    // The same compiled node runs twice, which shows that the id is made for each record and not
    // once when the node is built.
    const auto second = run_event_flow(p, {{"amount", 1}});
    const json a = output_of(first), b = output_of(second);
    EXPECT_EQ(a.at("source"), "modbus:press-1");
    EXPECT_EQ(a.at("data"), json({{"amount", 1}}));
    // Optional fields whose templates are blank or null are left out of the envelope altogether,
    // not written as null or as an empty text.
    EXPECT_FALSE(a.contains("subject"));
    EXPECT_FALSE(a.contains("correlation_id"));
    const std::string id = a.at("event_id");
    EXPECT_EQ(id.size(), 36U);
    EXPECT_NE(a.at("event_id"), b.at("event_id"));
    // The receive time, stamped before the node's own step.
    auto at = core::parse_rfc3339_strict(a.at("occurred_at").get<std::string>());
    ASSERT_TRUE(at);
    EXPECT_LE(before, *at);
    // The upper bound is the time stamp of the node's own trace step, so together with `before`
    // the time is pinned between the start of the test and the step.
    EXPECT_LE(*at, step_of(first, "n")->ts);
    // The five members are event_id, type, source, occurred_at and data; one more would mean that
    // an unset field had slipped in.
    EXPECT_EQ(a.size(), 5U) << a.dump();
}

// Without `occurred_at` the envelope takes the record's own time, which a
// machine record may carry past what an envelope can be written with.
TEST(EventNode, TheRecordsOwnTimeMustFitAnEnvelope) {
    const auto builders = builders_over(test_catalogue(), lookups::LookupStore::open_memory());
    const auto p = route(builders, event_node({{"event_id", "x"}}));
    const struct {
        const char* name;
        // The cases stand in pairs on both sides of each limit: 253402300799 is still written as a
        // time in 9999 and one second more is refused, and the same holds downwards from
        // -62167219200.
        std::int64_t seconds;
        std::optional<std::string> occurred_at;  // none: refused
    } cases[] = {
        {"the last second of 9999", 253'402'300'799, "9999-12-31T23:59:59.000Z"},
        {"the first second of 0000", -62'167'219'200, "0000-01-01T00:00:00.000Z"},
        {"the year 10000", 253'402'300'800, std::nullopt},
        {"before the year 0000", -62'167'219'201, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The options are filled in by hand because run_event_flow has no way to set the record's
        // time, which is what this test varies.
        RunOptions options;
        options.capture = true;
        options.ts = core::Instant{c.seconds, 0};
        options.limits.default_node_timeout_ms = 5000;
        const auto r = run_record(p, {{"amount", 1}}, with_stats(), options);
        if (c.occurred_at) {
            EXPECT_EQ(verdict_of(r), "done");
            EXPECT_EQ(output_of(r).at("occurred_at"), *c.occurred_at);
        } else {
            EXPECT_EQ(steps_of(r.trace), kFailed);
            // The message repeats the seconds that were out of range, since such a time cannot be
            // shown as an ordinary date.
            EXPECT_EQ(step_of(r, "n")->message,
                      fmt::format("`occurred_at`: the record's time ({} s since 1970) is outside the years 0000 to "
                                  "9999; set `occurred_at` from the record",
                                  c.seconds));
        }
    }
}

TEST(EventNode, FailsRecordsItCannotWrap) {
    const auto builders = builders_over(test_catalogue(), lookups::LookupStore::open_memory());
    // One record serves most cases, each pointing a template at a different member. `long` has 257
    // characters, one more than an event id may have.
    const json record = {
        {"order", {{"id", "o-1"}}}, {"list", json::array()},  {"text", "t"},           {"blank", "  "},
        {"at", "yesterday"},        {"frac", "1700000000.5"}, {"feb30", "2026-02-30"}, {"long", std::string(257, 'x')},
        {"padded", " yesterday "}};
    // The text starts with the closing quote, so each case puts its own quoted value in front of
    // it.
    const std::string not_a_time = "' is not an RFC 3339 timestamp, a date (YYYY-MM-DD) or a unix time";
    // Where two templates are bad, as with `${payment.at}` and `${nope}`, the one for occurred_at
    // is reported, so it is read before the id. A record counts as an envelope by event_id, type,
    // occurred_at and data; source is not needed. A source that renders to blanks is an error,
    // unlike a template that is blank as written.
    const struct {
        const char* name;
        json settings;
        json record;
        std::string message;
    } cases[] = {
        {"an array record", {}, json::array({1}), "event node needs a JSON object record"},
        {"already an envelope without source",
         {},
         {{"event_id", "e"}, {"type", "a.b"}, {"occurred_at", "t"}, {"data", json::object()}},
         "the record already is a business-event envelope: remove this node, or wrap an earlier record"},
        {"data_from missing",
         {{"data_from", "order.lines"}},
         record,
         "`data_from`: 'order.lines' is missing in the record"},
        {"data_from an array", {{"data_from", "list"}}, record, "`data_from`: 'list' is not an object"},
        {"data_from a text", {{"data_from", "text"}}, record, "`data_from`: 'text' is not an object"},
        {"occurred_at placeholder missing",
         {{"occurred_at", "${payment.at}"}, {"event_id", "${nope}"}},
         record,
         "`occurred_at`: `${payment.at}` is missing or not a scalar in the record"},
        {"occurred_at a word", {{"occurred_at", "${at}"}}, record, "`occurred_at`: 'yesterday" + not_a_time},
        {"occurred_at a fraction", {{"occurred_at", "${frac}"}}, record, "`occurred_at`: '1700000000.5" + not_a_time},
        {"occurred_at no such day", {{"occurred_at", "${feb30}"}}, record, "`occurred_at`: '2026-02-30" + not_a_time},
        {"occurred_at quoted before trimming",
         {{"occurred_at", "${padded}"}},
         record,
         "`occurred_at`: ' yesterday " + not_a_time},
        {"event_id placeholder is an object",
         {{"event_id", "${order}"}},
         record,
         "`event_id`: `${order}` is missing or not a scalar in the record"},
        {"source placeholder missing",
         {{"source", "${nope}"}},
         record,
         "`source`: `${nope}` is missing or not a scalar in the record"},
        {"subject placeholder missing",
         {{"subject", "${nope}"}},
         record,
         "`subject`: `${nope}` is missing or not a scalar in the record"},
        {"correlation_id placeholder missing",
         {{"correlation_id", "${nope}"}},
         record,
         "`correlation_id`: `${nope}` is missing or not a scalar in the record"},
        {"source renders to blanks", {{"source", "${blank}"}}, record, "`source` must not be empty"},
        {"event_id too long", {{"event_id", "${long}"}}, record, "`event_id` must be 1-256 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_event_flow(route(builders, event_node(c.settings)), c.record);
        // No case may reach the done node: the event node has no setting that lets an unwrapped
        // record through.
        EXPECT_EQ(steps_of(r.trace), kFailed);
        const auto* own = step_of(r, "n");
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->message, c.message);
        EXPECT_EQ(verdict_of(r), "failed: n: " + c.message);
    }
    // A record lacking one of the four envelope keys is wrapped.
    const auto r = run_event_flow(route(builders, event_node({})),
                                  {{"event_id", "e"}, {"type", "a.b"}, {"source", "s"}, {"data", json::object()}});
    // This record has a source but no occurred_at, so it does not count as an envelope and is
    // wrapped like any other.
    EXPECT_EQ(steps_of(r.trace), kPassed);
}

TEST(EventNode, OccurredAtForms) {
    // Numbers change their unit by size: 9999999999 is taken as seconds and lands in 2286, while
    // 10000000000 is taken as milliseconds and lands in April 1970. Digits finer than a
    // millisecond are cut off, so .123456789 is written as .123.
    const struct {
        const char* text;
        const char* utc;  // empty: refused
    } cases[] = {
        {"2026-10-30T12:00:00+02:00", "2026-10-30T10:00:00.000Z"},
        {"2026-10-30T12:00:00.123456789Z", "2026-10-30T12:00:00.123Z"},
        {"2026-10-30", "2026-10-30T00:00:00.000Z"},
        {"1700000000", "2023-11-14T22:13:20.000Z"},
        {"1700000000000", "2023-11-14T22:13:20.000Z"},
        {"1700000000123", "2023-11-14T22:13:20.123Z"},
        {"9999999999", "2286-11-20T17:46:39.000Z"},
        {"10000000000", "1970-04-26T17:46:40.000Z"},
        {"-1", "1969-12-31T23:59:59.000Z"},
        {"-10000000001", "1969-09-07T06:13:19.999Z"},
        {" 2026-10-30 ", "2026-10-30T00:00:00.000Z"},
        {"1700000000.5", ""},
        {"+1700000000", ""},
        {"2026-10-30T12:00:00", ""},
        {"2026-13-01", ""},
        {"99999999999999999999", ""},
        // Milliseconds past the four-digit years give no envelope a reader takes back.
        {"253402300799999", "9999-12-31T23:59:59.999Z"},
        {"253402300800000", ""},
        {"-62167219200000", "0000-01-01T00:00:00.000Z"},
        {"-62167219200001", ""},
        // So do offsets that carry a time across the first or last year's edge.
        {"9999-12-31T23:30:00-01:00", ""},
        {"0000-01-01T00:30:00+01:00", ""},
        {"9999-12-31T23:59:59+00:00", "9999-12-31T23:59:59.000Z"},
        {"0000-01-01T01:00:00+01:00", "0000-01-01T00:00:00.000Z"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The reader is called directly on the text, without a route, so the forms can be tried
        // apart from the templates that usually produce them.
        auto t = nodes::event::read_occurred_at(c.text);
        // An empty expected text marks a form that must be refused. The first character is tested
        // because the field is a plain character pointer, and comparing it with "" would compare
        // addresses.
        if (*c.utc == '\0') {
            EXPECT_FALSE(t) << c.text;
            continue;
        }
        ASSERT_TRUE(t) << c.text << ": " << t.error().message;
        // The instant is written back with milliseconds in UTC, which makes the offset, the unit
        // and the cutting of digits visible in one comparison.
        EXPECT_EQ(core::format_rfc3339_millis(*t), c.utc) << c.text;
    }
}

TEST(EventNode, TheCatalogueIsAskedWhenTheNodeIsBuiltOnly) {
    auto catalogue = test_catalogue();
    const auto builders = builders_over(catalogue, lookups::LookupStore::open_memory());
    // order.shipped is not among the types of the test catalogue. The refusal comes from the
    // build, so no record is needed to see it.
    auto refused = build_pipeline(
        pipeline("src", {node("pass", "src"), event_node({{"event_type", "order.shipped"}})}, {edge("src", "n")}), {},
        builders);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fmt(),
              "node 'n' script failed to compile: unknown event type 'order.shipped': add it "
              "to the event catalogue first (PUT /api/events/order.shipped)");
    // Once built, a type gone from the catalogue does not stop the node.
    bool known = true;
    auto flipping = builders;
    // The lambda refers to the local `known`, so the answer can be switched after the build
    // without touching the catalogue.
    flipping.event_type_known = [&known](std::string_view) { return known; };
    const auto p = route(flipping, event_node({}));
    // The route was built while the answer was still true. If the node asked again for each
    // record, the run below would fail; the validate node does look its type up again each time.
    known = false;
    EXPECT_EQ(steps_of(run_event_flow(p, {{"amount", 1}}).trace), kPassed);
}

// ---------------------------------------------------------------- validate

NodeSpec validate_node(json settings) {
    // As in event_node, a `{}` from a case table arrives as null and must become an object before
    // value() is called on it.
    if (settings.is_null()) settings = json::object();
    settings["schema"] = settings.value("schema", "payment.confirmed");
    return node("validate", "n", std::move(settings));
}

// on_invalid covers one thing, a record that breaks the schema. A missing path or an envelope of
// another type fails the record even when on_invalid is drop, as two of the cases show.
TEST(ValidateNode, PassesDropsOrFailsByTheSchema) {
    const auto builders = builders_over(test_catalogue(), lookups::LookupStore::open_memory());
    const json good = {{"amount", 5}, {"method", "card"}};
    // This envelope has no source and is still recognised as one, so the schema is applied to its
    // data and not to the envelope around it.
    const json envelope = {{"event_id", "e"},
                           {"type", "payment.confirmed"},
                           {"occurred_at", "t"},
                           {"data", {{"amount", 5}, {"method", "card"}}}};
    // Five problems are spelled out and the others are counted: seven missing members give five
    // texts and "(+2 more)".
    const std::string seven_missing =
        "does not match event type 'sales.daily_summary': \"a\" is a required property; \"b\" is a required "
        "property; \"c\" is a required property; \"d\" is a required property; \"e\" is a required property (+2 more)";
    // A problem at the root stands without a prefix, while one further down starts with its path,
    // as in "/amount: ". An envelope whose type is the number 7 is reported as a '' event, because
    // a type that is not text reads as empty.
    const struct {
        const char* name;
        json settings;
        json record;
        Steps steps;
        std::string message;  // the trace message; empty: none
        std::string verdict;
    } cases[] = {
        {"a valid record", {}, good, kPassed, "", "done"},
        {"a valid envelope's data", {}, envelope, kPassed, "", "done"},
        {"a valid part at a path", {{"path", "payment"}}, {{"payment", good}}, kPassed, "", "done"},
        {"an array item at a path", {{"path", "list.1"}}, {{"list", {1, good}}}, kPassed, "", "done"},
        {"problems at a path and at the root",
         {},
         {{"amount", "5"}},
         kFailed,
         "does not match event type 'payment.confirmed': \"method\" is a required property; /amount: \"5\" is not of "
         "type \"number\"",
         "failed: n: does not match event type 'payment.confirmed': \"method\" is a required property; /amount: "
         "\"5\" is not of type \"number\""},
        {"dropped when invalid",
         {{"on_invalid", "drop"}},
         {{"amount", 5}},
         {"src:out:ok", "n:out:drop"},
         "does not match event type 'payment.confirmed': \"method\" is a required property",
         "done"},
        {"more than five problems",
         {{"schema", "sales.daily_summary"}},
         json::object(),
         kFailed,
         seven_missing,
         "failed: n: " + seven_missing},
        {"an envelope's own members are not checked", {{"path", "data"}}, envelope, kPassed, "", "done"},
        {"a path that is missing",
         {{"path", "payment"}, {"on_invalid", "drop"}},
         good,
         kFailed,
         "`path`: 'payment' is missing in the record",
         "failed: n: `path`: 'payment' is missing in the record"},
        {"an envelope of another type",
         {{"on_invalid", "drop"}},
         {{"event_id", "e"}, {"type", "order.shipped"}, {"occurred_at", "t"}, {"data", good}},
         kFailed,
         "the record is a 'order.shipped' event but this node validates 'payment.confirmed'",
         "failed: n: the record is a 'order.shipped' event but this node validates 'payment.confirmed'"},
        {"an envelope whose type is not text",
         {},
         {{"event_id", "e"}, {"type", 7}, {"occurred_at", "t"}, {"data", good}},
         kFailed,
         "the record is a '' event but this node validates 'payment.confirmed'",
         "failed: n: the record is a '' event but this node validates 'payment.confirmed'"},
        {"a record that is not an object",
         {},
         json::array({1}),
         kFailed,
         "does not match event type 'payment.confirmed': [1] is not of type \"object\"",
         "failed: n: does not match event type 'payment.confirmed': [1] is not of type \"object\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_event_flow(route(builders, validate_node(c.settings)), c.record);
        EXPECT_EQ(steps_of(r.trace), c.steps);
        EXPECT_EQ(verdict_of(r), c.verdict);
        const auto* own = step_of(r, "n");
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->kind, "validate");
        // A step without a message is read as an empty text, so the passing cases also prove that
        // a valid record leaves no message.
        EXPECT_EQ(own->message.value_or(""), c.message);
        // A dropped record has the verdict "done" as well, so the steps have to be compared too
        // before an output can be expected. The output is the record itself: validating changes
        // nothing.
        if (c.verdict == "done" && c.steps == kPassed) EXPECT_EQ(output_of(r), c.record);
    }
}

// A refusal reaches the trace, the dead letter and the log: it never quotes
// a personal-data field's value, which each of those masks; other values are
// quoted as ever.
TEST(ValidateNode, ARefusalNeverQuotesAPersonalDataValue) {
    auto catalogue = test_catalogue();
    // This schema is used for the email inside contact and inside guests, so the mask is tried at
    // a depth of one object and within an array.
    const json email = {{"type", "string"}, {"maxLength", 40}, {"x-sensitive", true}};
    // The schema is built to fail on whole objects as well as on single values: oneOf refuses a
    // record with both email and phones, and `not` refuses a guest that has a member n. In both
    // refusals the quoted value contains personal data further down.
    ASSERT_TRUE(catalogue->register_type(test_type(
        "guest.updated",
        {{"type", "object"},
         {"oneOf", {{{"required", {"email"}}}, {{"required", {"phones"}}}}},
         {"properties",
          {{"email", {{"type", "string"}, {"format", "email"}, {"x-sensitive", true}}},
           {"phones", {{"type", "array"}, {"items", {{"type", "string"}, {"maxLength", 3}}}, {"x-sensitive", true}}},
           {"contact", {{"type", "object"}, {"properties", {{"email", email}}}}},
           {"guests",
            {{"type", "array"},
             {"items", {{"type", "object"}, {"properties", {{"email", email}}}, {"not", {{"required", {"n"}}}}}}}},
           {"updated_at", {{"type", "string"}, {"format", "date-time"}}}}}})));
    const auto builders = builders_over(catalogue, lookups::LookupStore::open_memory());
    const auto p = route(builders, validate_node({{"schema", "guest.updated"}}));
    // Each case names a text that must show up as well as one that must not, so a refusal that
    // simply said nothing would not pass. For phones the mark is on the array, yet the item
    // "12345", too long for three characters, must be hidden too. "nope" comes from an unmarked
    // field and is quoted.
    const struct {
        json record;
        std::string hidden;  // must not be in the refusal; empty: none
        std::string shown;   // must be in it
    } cases[] = {
        {{{"email", "carol-at-example"}}, "carol-at-example", "/email"},
        {{{"phones", {"12345"}}}, "12345", "/phones/0"},
        {{{"email", "carol@x.example"}, {"updated_at", "nope"}}, "", "\"nope\""},
        // The fault is on a value that holds personal data: the value is
        // quoted with those fields masked.
        {{{"email", "carol@x.example"}, {"phones", {"123"}}}, "carol@x.example", "more than one schema of `oneOf`"},
        {{{"email", "carol@x.example"}, {"contact", {{"email", "carol@x.example"}, {"n", 1}}}, {"phones", {"1"}}},
         "carol@x.example",
         R"({"contact":{"email":"***","n":1},"email":"***","phones":"***"} matches more than one)"},
        {{{"email", "carol@x.example"}, {"guests", {{{"email", "dave@x.example"}, {"n", 1}}}}},
         "dave@x.example",
         R"(/guests/0: {"email":"***","n":1} must not match)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.dump());
        const auto r = run_event_flow(p, c.record);
        const auto* own = step_of(r, "n");
        ASSERT_NE(own, nullptr);
        const std::string message = own->message.value_or("");
        EXPECT_NE(message.find(c.shown), std::string::npos) << message;
        // An empty `hidden` has to be left out: searching for an empty text succeeds at position
        // 0, so the check would fail in a case that has nothing to hide.
        if (!c.hidden.empty()) EXPECT_EQ(message.find(c.hidden), std::string::npos) << message;
    }
}

TEST(ValidateNode, LooksTheTypeUpForEveryRecord) {
    auto catalogue = test_catalogue();
    const auto builders = builders_over(catalogue, lookups::LookupStore::open_memory());
    const auto p = route(builders, validate_node({}));
    // The record has no `method`, so it fails under the first schema and passes under the second,
    // which asks for `amount` alone.
    const json record = {{"amount", 5}};
    EXPECT_EQ(steps_of(run_event_flow(p, record).trace), kFailed);
    // Registering a name that exists replaces its schema. The route is not rebuilt, so the pass on
    // the next line means that the node read the new schema for this record.
    ASSERT_TRUE(catalogue->register_type(test_type("payment.confirmed", {{"required", {"amount"}}})));
    EXPECT_EQ(steps_of(run_event_flow(p, record).trace), kPassed);

    // A type removed from the catalogue fails every record, whatever
    // `on_invalid`.
    ASSERT_TRUE(catalogue->register_type(test_type("press.cycle", {{"type", "object"}})));
    // The node is built while press.cycle exists, because building asks the catalogue for the type
    // as well.
    const auto custom = route(builders, validate_node({{"schema", "press.cycle"}, {"on_invalid", "drop"}}));
    EXPECT_EQ(steps_of(run_event_flow(custom, record).trace), kPassed);
    ASSERT_TRUE(catalogue->remove("press.cycle"));
    // With on_invalid set to drop, a record that merely broke the schema would end as "done". The
    // verdict here is a failure, since without the type nothing can be said about the record.
    EXPECT_EQ(verdict_of(run_event_flow(custom, record)),
              "failed: n: event type 'press.cycle' is no longer in the catalogue");
}

TEST(ValidateNode, AnEnvelopeWithoutData) {
    // This checks the wording alone, through a direct call; no record is run.
    EXPECT_EQ(nodes::validate::envelope_has_no_data_error(), "the envelope has no `data`");
}

TEST(ValidateNode, ADryRunRecordsTheVerdict) {
    const auto builders = builders_over(test_catalogue(), lookups::LookupStore::open_memory());
    // With on_invalid set to drop neither record fails, yet the invalid one must still be recorded
    // with its violations.
    const auto p = route(builders, validate_node({{"on_invalid", "drop"}}));
    // The effect holds the violations as data, not as the joined text of a refusal: a problem at
    // the root has an empty path, the other has "/amount". A valid record gives an empty list, not
    // null.
    for (const auto& [record, effect] : std::vector<std::pair<json, json>>{
             {{{"amount", 5}, {"method", "card"}},
              {{"schema", "payment.confirmed"}, {"valid", true}, {"violations", json::array()}}},
             {{{"amount", "x"}},
              {{"schema", "payment.confirmed"},
               {"valid", false},
               {"violations",
                {{{"path", ""}, {"message", "\"method\" is a required property"}},
                 {{"path", "/amount"}, {"message", "\"x\" is not of type \"number\""}}}}}},
         }) {
        // A fresh recorder for each record keeps the effects of one run out of the next
        // comparison.
        records::TestRecorder recorder;
        run_event_flow(p, record, &recorder);
        // Comparing the whole list also proves that the run recorded one effect and no more, under
        // the node's id and kind.
        EXPECT_EQ(recorder.sink_effects(), (std::vector<records::SinkEffect>{{"n", "validate", effect}}));
    }
}

// ---------------------------------------------------------------- lookup

std::shared_ptr<lookups::LookupStore> outlets_store() {
    auto store = lookups::LookupStore::open_memory();
    EXPECT_TRUE(store->upsert_table("outlets", release::LookupKind::codelist, "", "", {{"name", "region"}}));
    // O2 has no region on purpose, for the cases about a missing column; the store accepts an
    // entry that leaves a column out. The key 7 is a text here, so that a record with the number 7
    // shows how keys are rendered.
    EXPECT_TRUE(store->upsert_entries("outlets", {{"O1", {{"name", "Harbour"}, {"region", "north"}}},
                                                  {"O2", {{"name", "Airport"}}},
                                                  {"7", {{"name", "Seven"}, {"region", "south"}}}}));
    return store;
}

NodeSpec lookup_node(json settings) {
    // Null settings become an object for the same reason as in event_node. The table and the key
    // template are then filled in where a case does not give its own.
    if (settings.is_null()) settings = json::object();
    settings["table"] = settings.value("table", "outlets");
    settings["key"] = settings.value("key", "${outlet}");
    return node("lookup", "n", std::move(settings));
}

TEST(LookupNode, EnrichesTheRecordOrDecidesByOnMissing) {
    const auto builders = builders_over(test_catalogue(), outlets_store());
    // `set` maps a target path in the record to a column of the entry. The dotted target
    // geo.region makes the node create the object `geo` when the record has none.
    const json set_both = {{"outlet_name", "name"}, {"geo.region", "region"}};
    // The defaults are listed by column, not by target path, so the same `set` applies to them as
    // to a real entry.
    const json defaults = {{"name", "unknown"}, {"region", "none"}};
    // Defaults replace the entry as a whole: O2 has the name Airport but no region, and the result
    // is "unknown" and "none", not a mixture. on_missing covers a missing key, entry or column; a
    // record that is no object and a table that does not exist fail in spite of it. An empty key
    // counts as a missing one.
    const struct {
        const char* name;
        json settings;
        json record;
        // Null marks a record that must fail; it cannot be confused with a real output, since
        // those are objects.
        json output;          // null: the record failed
        std::string message;  // trace message; for a failure, also the verdict's
    } cases[] = {
        {"set copies columns",
         {{"set", set_both}},
         {{"outlet", "O1"}},
         {{"outlet", "O1"}, {"outlet_name", "Harbour"}, {"geo", {{"region", "north"}}}},
         ""},
        {"into writes the whole entry",
         {{"into", "o"}},
         {{"outlet", "O2"}},
         {{"outlet", "O2"}, {"o", {{"name", "Airport"}}}},
         ""},
        {"set and into",
         {{"set", {{"n", "name"}}}, {"into", "o"}},
         {{"outlet", "O2"}},
         {{"outlet", "O2"}, {"n", "Airport"}, {"o", {{"name", "Airport"}}}},
         ""},
        {"a number key renders as text",
         {{"set", {{"n", "name"}}}},
         {{"outlet", 7}},
         {{"outlet", 7}, {"n", "Seven"}},
         ""},
        {"a constant key", {{"key", "O1"}, {"set", {{"n", "name"}}}}, {{"x", 1}}, {{"x", 1}, {"n", "Harbour"}}, ""},
        {"a string in the way becomes an object",
         {{"set", {{"a.b", "name"}}}},
         {{"outlet", "O1"}, {"a", "text"}},
         {{"outlet", "O1"}, {"a", {{"b", "Harbour"}}}},
         ""},
        {"no entry, fail",
         {{"set", {{"n", "name"}}}},
         {{"outlet", "O9"}},
         nullptr,
         "no entry for key 'O9' in lookup table 'outlets'"},
        {"no entry, pass",
         {{"set", {{"n", "name"}}}, {"on_missing", "pass"}},
         {{"outlet", "O9"}},
         {{"outlet", "O9"}},
         "no entry for key 'O9' in lookup table 'outlets'; passed unchanged"},
        {"no entry, default",
         {{"set", set_both}, {"on_missing", "default"}, {"default", defaults}},
         {{"outlet", "O9"}},
         {{"outlet", "O9"}, {"outlet_name", "unknown"}, {"geo", {{"region", "none"}}}},
         "no entry for key 'O9' in lookup table 'outlets'; default values used"},
        {"a missing column fails",
         {{"set", set_both}},
         {{"outlet", "O2"}},
         nullptr,
         "entry 'O2' in lookup table 'outlets' has no column 'region'"},
        {"a missing column takes the defaults",
         {{"set", set_both}, {"on_missing", "default"}, {"default", defaults}},
         {{"outlet", "O2"}},
         {{"outlet", "O2"}, {"outlet_name", "unknown"}, {"geo", {{"region", "none"}}}},
         "entry 'O2' in lookup table 'outlets' has no column 'region'; default values used"},
        {"into alone never misses a column",
         {{"into", "o"}},
         {{"outlet", "O2"}},
         {{"outlet", "O2"}, {"o", {{"name", "Airport"}}}},
         ""},
        {"a missing key placeholder, pass",
         {{"into", "o"}, {"on_missing", "pass"}},
         {{"other", 1}},
         {{"other", 1}},
         "key `${outlet}` is missing or not a scalar in the record; passed unchanged"},
        {"an empty key, fail",
         {{"into", "o"}},
         {{"outlet", ""}},
         nullptr,
         "key `${outlet}` is missing or not a scalar in the record"},
        {"an array record, even with pass",
         {{"into", "o"}, {"on_missing", "pass"}},
         json::array({1}),
         nullptr,
         "lookup needs a JSON object record"},
        {"a missing table, even with default",
         {{"table", "nowhere"}, {"set", {{"n", "name"}}}, {"on_missing", "default"}, {"default", {{"name", "x"}}}},
         {{"outlet", "O1"}},
         nullptr,
         "lookup table 'nowhere' does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_event_flow(route(builders, lookup_node(c.settings)), c.record);
        const auto* own = step_of(r, "n");
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->kind, "lookup");
        // The pass and default cases succeed and still carry a message, so the trace shows that no
        // entry was used. An ordinary hit leaves none.
        EXPECT_EQ(own->message.value_or(""), c.message);
        if (c.output.is_null()) {
            EXPECT_EQ(steps_of(r.trace), kFailed);
            // A missing entry gives "failed", which differs from the "retry" that a broken store
            // leads to further down.
            EXPECT_EQ(verdict_of(r), "failed: n: " + c.message);
        } else {
            EXPECT_EQ(steps_of(r.trace), kPassed);
            EXPECT_EQ(verdict_of(r), "done");
            EXPECT_EQ(output_of(r), c.output);
        }
    }
}

// A store that fails as a database can, or throws.
class BrokenLookupStore : public events::LookupStore {
public:
    explicit BrokenLookupStore(bool throws) : throws_(throws) {}
    events::LookupResult<std::optional<json>> resolve(std::string_view, std::string_view) override {
        // The read is counted before either way of failing, so the counter is right for a thrown
        // error as well.
        ++reads;
        if (throws_) throw std::runtime_error("worker lost");
        return std::unexpected(events::LookupError{false, "", Error("lookup database: database is locked")});
    }
    // An empty optional is a success that says the table is unknown, so the failures in these
    // tests come from resolve.
    Result<std::optional<events::LookupTableInfo>> table_info(std::string_view) override {
        return std::optional<events::LookupTableInfo>();
    }
    // The counter is atomic because the node may read the store on a thread other than the one
    // that checks it.
    std::atomic<int> reads{0};

private:
    bool throws_;
};

// A store that cannot answer says nothing about whether the entry exists, so on_missing does not
// apply: the nodes are set to pass and the verdict is still a retry. An exception is caught and
// reported behind "lookup task failed: ", while a returned error keeps its own text.
TEST(LookupNode, StoreFailuresAskForARetry) {
    const struct {
        bool throws;
        std::string message;
    } cases[] = {
        {false, "lookup database: database is locked"},
        {true, "lookup task failed: worker lost"},
    };
    for (const auto& c : cases) {
        auto store = std::make_shared<BrokenLookupStore>(c.throws);
        const auto builders = builders_over(test_catalogue(), store);
        const auto r =
            run_event_flow(route(builders, lookup_node({{"into", "o"}, {"on_missing", "pass"}})), {{"outlet", "O1"}});
        EXPECT_EQ(steps_of(r.trace), kFailed);
        EXPECT_EQ(step_of(r, "n")->message, c.message);
        EXPECT_EQ(verdict_of(r), "retry: n: " + c.message);
    }
    // No key, no read.
    auto store = std::make_shared<BrokenLookupStore>(false);
    // The record has no `outlet`, so the key cannot be rendered and on_missing lets the record
    // pass. The store fails on every read, so a needless one would show in the verdict as well as
    // in the counter.
    const auto r = run_event_flow(
        route(builders_over(test_catalogue(), store), lookup_node({{"into", "o"}, {"on_missing", "pass"}})),
        {{"x", 1}});
    EXPECT_EQ(verdict_of(r), "done");
    EXPECT_EQ(store->reads, 0);
}

// Notes the thread each read of the store ran on.
class WatchedStore : public events::LookupStore {
public:
    events::LookupResult<std::optional<json>> resolve(std::string_view table, std::string_view key) override {
        // The thread is noted before the call goes to the real store, whose result is handed back
        // unchanged.
        reader = std::this_thread::get_id();
        return store->resolve(table, key);
    }
    Result<std::optional<events::LookupTableInfo>> table_info(std::string_view table) override {
        return store->table_info(table);
    }
    // The real store is a public member so that a test can fill and edit it directly, without
    // passing through the watched reads.
    std::shared_ptr<lookups::LookupStore> store = lookups::LookupStore::open_memory();
    // This is a plain field written by the reading thread. The test may look at it once the run is
    // over, because it waits for the pool before the run is torn down.
    std::thread::id reader;
};

TEST(LookupNode, ReadsOnTheBlockingPoolAndSeesEditsAtOnce) {
    auto store = std::make_shared<WatchedStore>();
    ASSERT_TRUE(store->store->upsert_table("outlets", release::LookupKind::codelist, "", "", {{"name"}}));
    ASSERT_TRUE(store->store->upsert_entries("outlets", {{"O1", {{"name", "Harbour"}}}}));
    // One thread is enough and also needed: the id noted by the first job can stand for the pool
    // only if no second thread could take the read. The pool is declared before the builders and
    // the route, whose runner refers to it, so it outlives them.
    boost::asio::thread_pool pool(1);
    std::thread::id pool_thread;
    // This job is queued before any read, so on a single thread its id is set by the time the
    // first run ends.
    boost::asio::post(pool, [&] { pool_thread = std::this_thread::get_id(); });
    const auto builders = builders_over(
        test_catalogue(), store, [&pool](std::function<void()> work) { boost::asio::post(pool, std::move(work)); });
    // The pool thread posts the step's resumption and lets go of the loop's
    // executor only after that; the single thread runs jobs in order, so a
    // job queued behind the read has run once it has let go.
    const auto pool_let_go = [&pool] {
        // The job refers to the local promise, and waiting on its future keeps the promise in
        // place until the job has set it.
        std::promise<void> idle;
        boost::asio::post(pool, [&idle] { idle.set_value(); });
        idle.get_future().wait();
    };
    const auto p = route(builders, lookup_node({{"set", {{"n", "name"}}}}));
    // The wait is handed over as before_teardown, so it happens after the record has run and
    // before what the run used is taken down.
    auto r = run_event_flow(p, {{"outlet", "O1"}}, nullptr, pool_let_go);
    EXPECT_EQ(output_of(r), json({{"outlet", "O1"}, {"n", "Harbour"}}));
    EXPECT_EQ(store->reader, pool_thread);
    // The second comparison rules out that the pool's job and the read both ran on the test's own
    // thread.
    EXPECT_NE(store->reader, std::this_thread::get_id());

    // The entry is changed under the same compiled route. Getting "Quay" in the next run means
    // that neither the node nor the route kept the entry from the first one.
    ASSERT_TRUE(store->store->upsert_entries("outlets", {{"O1", {{"name", "Quay"}}}}));
    r = run_event_flow(p, {{"outlet", "O1"}}, nullptr, pool_let_go);
    EXPECT_EQ(output_of(r), json({{"outlet", "O1"}, {"n", "Quay"}}));
    pool.join();
}

TEST(LookupNode, ADryRunRecordsWhatWasFound) {
    const auto builders = builders_over(test_catalogue(), outlets_store());
    // `values` holds the whole entry, region included, although `set` copies the name alone. With
    // defaults it holds those, with `found` still false, and for a record passed unchanged it is
    // null. `note` repeats the message that the trace shows in the same case.
    const struct {
        json settings;
        json record;
        json effect;
    } cases[] = {
        {{{"set", {{"n", "name"}}}},
         {{"outlet", "O1"}},
         {{"table", "outlets"},
          {"found", true},
          {"values", {{"name", "Harbour"}, {"region", "north"}}},
          {"note", nullptr}}},
        {{{"set", {{"n", "name"}}}, {"on_missing", "default"}, {"default", {{"name", "x"}}}},
         {{"outlet", "O9"}},
         {{"table", "outlets"},
          {"found", false},
          {"values", {{"name", "x"}}},
          {"note", "no entry for key 'O9' in lookup table 'outlets'; default values used"}}},
        {{{"into", "o"}, {"on_missing", "pass"}},
         {{"outlet", "O9"}},
         {{"table", "outlets"},
          {"found", false},
          {"values", nullptr},
          {"note", "no entry for key 'O9' in lookup table 'outlets'; passed unchanged"}}},
    };
    for (const auto& c : cases) {
        records::TestRecorder recorder;
        const auto r = run_event_flow(route(builders, lookup_node(c.settings)), c.record, &recorder);
        // Even the runs that found no entry end as "done" here, so the effects compared next
        // belong to records that went through.
        EXPECT_EQ(verdict_of(r), "done");
        EXPECT_EQ(recorder.sink_effects(), (std::vector<records::SinkEffect>{{"n", "lookup", c.effect}}))
            << c.effect.dump();
    }
}

// ---------------------------------------------------------------- this build

// Event and validate steps never wait: the engine runs them without a timer,
// lookups under the node timeout.
TEST(EventNodeKinds, EngineFlagsOfEachKind) {
    const auto builders = builders_over(test_catalogue(), lookups::LookupStore::open_memory());
    // The two flags are independent: all three kinds report the executor's timeout, and untimed
    // then separates those that run without a timer from the lookup, which has to wait for its
    // store.
    const struct {
        NodeSpec spec;
        bool executor_timeout;
        bool untimed;
    } cases[] = {
        {event_node({}), true, true},
        {validate_node({}), true, true},
        {lookup_node({{"into", "o"}}), true, false},
    };
    for (const auto& c : cases) {
        // The nodes are built singly, without a route, since their flags do not depend on the
        // nodes around them.
        auto built = build_node(c.spec, {}, builders);
        // The error may be read here without a check of its own, because the text after the
        // assertion is evaluated only when the assertion fails.
        ASSERT_TRUE(built) << built.error().fmt();
        EXPECT_EQ((*built)->executor_timeout(), c.executor_timeout) << (*built)->kind();
        EXPECT_EQ((*built)->untimed(), c.untimed) << (*built)->kind();
    }
}

TEST(EventNodeKinds, TheDefaultBuildersUseTheProcessWideCatalogue) {
    const auto builders = default_node_builders();
    // The function has to be set before it can be called, so this check is fatal and the ones
    // after it are not.
    ASSERT_TRUE(builders.event_type_known);
    // The shipped types are known without any file.
    EXPECT_TRUE(builders.event_type_known("payment.confirmed"));
    EXPECT_FALSE(builders.event_type_known("no.such_type"));
    // The node is built over the default store but no record is run, so the test does not depend
    // on what that store contains.
    auto lookup = build_node(lookup_node({{"into", "o"}}), {}, builders);
    ASSERT_TRUE(lookup) << lookup.error().fmt();
    EXPECT_EQ((*lookup)->kind(), "lookup");
}

}  // namespace
}  // namespace kelm::pipeline::compile::event_nodes_test
