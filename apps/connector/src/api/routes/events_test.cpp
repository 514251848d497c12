// The business-event routes through the real router and HTTP server on a
// loopback socket, over a real engine whose live flow the tests set, with the
// catalogue's files in a directory of this program and the history in the
// process-wide store.
#include "api/routes/events.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/routes/event_catalogue_test_support.hpp"
#include "api/routes/routes_test_support.hpp"
#include "events/event_store.hpp"

namespace kelm::api::routes {
namespace {

namespace bhttp = boost::beast::http;
using nlohmann::json;
using testing::parse;

// Initialised for its side effect: the comma expression calls the support helper, discards its
// result and stores true. This happens during static initialisation, before a test runs, and SetUp
// then insists that the catalogue has a directory.
[[maybe_unused]] const bool events_catalogue_installed = (testing::event_catalogue_data_dir(), true);

// Dereferences the optional directory unchecked. SetUp asserts that it is set, and a fatal failure
// there keeps the test body from running, so call this from test bodies only.
std::filesystem::path catalogue_dir() {
    return *events::event_catalogue()->dir();
}

// The body of a single save. It carries no name, because the path gives that, and leaves out
// title, object, example and version, so the replies show the defaults for them.
std::string type_body(std::string_view description = "made by a test", json schema = {{"type", "object"}}) {
    return json{{"description", description}, {"owner", "Test"}, {"schema", std::move(schema)}}.dump();
}

// One entry for the `events` array of a bulk save. Unlike type_body it holds the name, since the
// bulk path has none, and it stays JSON so that a test can add members before dumping the batch.
json batch_item(std::string name, std::string description = "d") {
    return json{{"name", std::move(name)}, {"description", std::move(description)}, {"owner", "o"},
                {"schema", {{"type", "object"}}}};
}

// Fixture for the tests below: publish sets the flow the engine reports as live, ask sends a
// request over HTTP. The catalogue and the event store are shared by the whole process, so tests
// use names starting with `evapi` and clean up what they add.
class EventRoutes : public testing::EngineOverHttp {
protected:
    void SetUp() override {
        // The base fixture is set up first and the server started last, so a catalogue without a
        // directory stops the test before a request can be sent.
        EngineOverHttp::SetUp();
        ASSERT_TRUE(events::event_catalogue()->dir().has_value());
        start();
    }
    // The catalogue is the program's own: the types a test added or
    // overrode go, so that the next fixture finds the shipped ones only.
    void TearDown() override {
        // Entries of origin default_ are skipped, as a shipped type cannot be deleted. Removing an
        // override brings its shipped definition back. The result is dropped, so a removal that
        // fails does not fail the test here.
        const auto catalogue = events::event_catalogue();
        for (const auto& entry : catalogue->list())
            if (entry->origin != events::EventTypeOrigin::default_) (void)catalogue->remove(entry->event_type.name);
        EngineOverHttp::TearDown();
    }
    // Replaces the whole live flow with a new one parsed from `doc`; nothing of the flow published
    // before is merged in. ACustomTypeInUseCannotBeDeleted relies on this to drop its references
    // with a second call.
    void publish(const json& doc) {
        auto live = std::make_shared<pipeline::executor::LiveFlow>();
        live->version = 7;
        live->flow = std::make_shared<const pipeline::model::FlowDoc>(pipeline::deploy::testing::flow(doc.dump()));
        bench_->engine->flow_state().publish(live);
    }
    // Status and compact body.
    std::pair<int, std::string> ask(bhttp::verb verb, const std::string& target, std::string body = {}) {
        auto res = call(verb, target, std::move(body));
        return {res.result_int(), res.body()};
    }
};

// Runs without publishing a flow, so what it sees comes from the catalogue alone.
TEST_F(EventRoutes, ListsTheShippedTypesWithTheEnvelopeSchema) {
    const auto [status, body] = ask(bhttp::verb::get, "/api/events");
    ASSERT_EQ(status, 200) << body;
    const auto reply = parse(body);
    EXPECT_EQ(reply.at("envelope"), events::event_envelope_schema());
    const auto& list = reply.at("events");
    // A lower bound, so that adding a shipped type does not break the test. The first entry is
    // pinned by name, and a change of the listing's order shows there.
    ASSERT_GE(list.size(), 13U);
    EXPECT_EQ(list.front().at("name"), "asset.updated");
    const auto vendor =
        std::ranges::find_if(list, [](const json& v) { return v.at("name") == "vendor.updated"; });
    // Must be fatal: the checks below dereference the iterator, which is not allowed for the end
    // of the list.
    ASSERT_NE(vendor, list.end());
    EXPECT_EQ(vendor->at("origin"), "default");
    // With no flow published nothing produces or consumes the type, and the reply then holds empty
    // arrays, not null or absent members.
    EXPECT_EQ(vendor->at("producers"), json::array());
    EXPECT_EQ(vendor->at("consumers"), json::array());
    const auto& sensitive = vendor->at("sensitive_fields");
    EXPECT_NE(std::ranges::find(sensitive, json("tax_id")), sensitive.end());
    EXPECT_NE(std::ranges::find(sensitive, json("email")), sensitive.end());
}

// The steps share one catalogue and run in order, each building on what the earlier ones left.
// evapi.cycle goes from unknown to custom and back to unknown; payment.confirmed goes from default
// to override and back to default. Moving a row changes the status that later rows should get.
TEST_F(EventRoutes, ATypeMovesThroughItsOrigins) {
    // One request and its expected answer. The reply is compared in full unless it is "override"
    // or "default", which are compared with the `origin` member, or empty, which leaves the status
    // as the sole check.
    struct Step {
        bhttp::verb verb;
        std::string target;
        std::string body;
        int status;
        std::string reply;  // the whole body, or the members named here
    };
    // The same text answers the first GET and the second DELETE: once deleted, a custom type is as
    // unknown as one that was never saved.
    const std::string gone = R"({"error":"unknown event type 'evapi.cycle'","ok":false})";
    const Step steps[] = {
        {bhttp::verb::get, "/api/events/evapi.cycle", "", 404, gone},
        // Without title and example: the name stands in, example null.
        {bhttp::verb::put, "/api/events/evapi.cycle", type_body(), 200,
         R"({"consumers":[],"description":"made by a test","example":null,"name":"evapi.cycle","object":"",)"
         R"("origin":"custom","owner":"Test","producers":[],"schema":{"type":"object"},"sensitive_fields":[],)"
         R"("title":"evapi.cycle","version":1})"},
        {bhttp::verb::delete_, "/api/events/evapi.cycle", "", 200, R"({"ok":true,"origin_after":null})"},
        {bhttp::verb::delete_, "/api/events/evapi.cycle", "", 404, gone},
        {bhttp::verb::delete_, "/api/events/payment.confirmed", "", 409,
         R"({"error":"'payment.confirmed' is a shipped default and cannot be deleted; PUT a definition to )"
         R"(override it","ok":false})"},
        {bhttp::verb::put, "/api/events/payment.confirmed", type_body("an override"), 200, "override"},
        {bhttp::verb::delete_, "/api/events/payment.confirmed", "", 200, R"({"ok":true,"origin_after":"default"})"},
        {bhttp::verb::get, "/api/events/payment.confirmed", "", 200, "default"},
        // The catalogue's rules answer 422; the HTTP layer refuses a body
        // without `owner` before it.
        {bhttp::verb::put, "/api/events/Bad", type_body(), 422, ""},
        {bhttp::verb::put, "/api/events/evapi.cycle", R"({"description":"d","schema":{}})", 422, ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(bhttp::to_string(s.verb)) + " " + s.target);
        const auto [status, body] = ask(s.verb, s.target, s.body);
        // Not fatal, so the remaining steps still run and report after a mismatch.
        EXPECT_EQ(status, s.status) << body;
        if (s.reply == "override" || s.reply == "default")
            EXPECT_EQ(parse(body).at("origin"), s.reply);
        else if (!s.reply.empty())
            EXPECT_EQ(body, s.reply);
    }
    // Deleting the override took its file along. The shipped definition that the last GET returned
    // is served without a file in this directory.
    EXPECT_FALSE(std::filesystem::exists(catalogue_dir() / "payment.confirmed.json"));
}

// A delete is refused while enabled nodes of the live flow name the type, and is accepted once a
// newly published flow no longer does.
TEST_F(EventRoutes, ACustomTypeInUseCannotBeDeleted) {
    ASSERT_EQ(ask(bhttp::verb::put, "/api/events/evapi.used", type_body()).first, 200);
    // Four nodes name evapi.used, but two count: `idle` is disabled itself and `tab` sits in the
    // disabled flow `off`. `check` and `wrap` give no flow and are reported under `main`.
    publish(json::parse(R"({
      "flows": [{"id": "main", "name": "Main"}, {"id": "off", "disabled": true}],
      "nodes": [
        {"id": "src", "type": "source", "match": "orders/*"},
        {"id": "check", "type": "validate", "schema": "evapi.used"},
        {"id": "wrap", "type": "event", "event_type": "evapi.used", "label": "Wrap"},
        {"id": "idle", "type": "event", "event_type": "evapi.used", "disabled": true},
        {"id": "tab", "type": "validate", "schema": "evapi.used", "flow": "off"}
      ],
      "edges": [{"from": "src", "to": "check"}, {"from": "check", "to": "wrap"}]
    })"));
    const auto [status, body] = ask(bhttp::verb::delete_, "/api/events/evapi.used");
    EXPECT_EQ(status, 409);
    EXPECT_EQ(body,
              R"({"error":"event type 'evapi.used' is still used by 2 flow node(s); remove them first","ok":false,)"
              R"("references":[{"flow_id":"main","flow_name":"Main","node_id":"wrap","node_kind":"event",)"
              R"("node_label":"Wrap","source_match":"orders/*"},{"flow_id":"main","flow_name":"Main",)"
              R"("node_id":"check","node_kind":"validate","node_label":"check","source_match":"orders/*"}]})");
    // The refusal comes before anything is removed, so the type's file is still there.
    EXPECT_TRUE(std::filesystem::exists(catalogue_dir() / "evapi.used.json"));
    // The view shows the same producers and consumers.
    const auto view = parse(ask(bhttp::verb::get, "/api/events/evapi.used").second);
    // The event node `wrap` is the producer and the validate node `check` the consumer: the two
    // references of the refusal, split by role.
    EXPECT_EQ(view.at("producers").size(), 1U);
    EXPECT_EQ(view.at("consumers").size(), 1U);
    // Once the flow no longer uses it, it goes.
    publish(json::parse(R"({"nodes": [{"id": "src", "type": "source", "match": "x"}]})"));
    EXPECT_EQ(ask(bhttp::verb::delete_, "/api/events/evapi.used").first, 200);
}

// A batch item takes `version` as a single save's body does: null or
// absent is 1.
TEST_F(EventRoutes, ABulkSaveReadsEachVersionAsASingleSave) {
    // `version` has two levels of absence: nullopt leaves the member out of the item, while
    // json(nullptr) sends it as an explicit null. Both must be stored as 1.
    const struct {
        const char* name;
        std::optional<json> version;
        std::uint32_t stored;
    } cases[] = {{"evapi.version.absent", std::nullopt, 1},
                 {"evapi.version.null", json(nullptr), 1},
                 {"evapi.version.three", json(3), 3}};
    for (const auto& c : cases) {
        json item = batch_item(c.name);
        // Tests the optional, not the JSON inside it, so the null case does reach the request as
        // `"version": null`.
        if (c.version) item["version"] = *c.version;
        // The braces around `item` make a JSON array of one, the shape that the bulk save reads.
        const auto [status, body] = ask(bhttp::verb::put, "/api/events", json{{"events", {item}}}.dump());
        ASSERT_EQ(status, 200) << c.name << ": " << body;
        EXPECT_EQ(parse(body).at("events").at(0).at("version"), c.stored) << c.name;
    }
}

// Covers the size limits, a batch with one invalid item and a name given twice. The next test
// covers a batch that passes these checks but fails while writing.
TEST_F(EventRoutes, ABulkSaveIsAllOrNothing) {
    // Builds `count` valid items named <prefix>.t0 up to <prefix>.t<count-1>. With 200 the last is
    // t199, with 0 the array is empty.
    const auto batch = [](std::size_t count, std::string_view prefix) {
        json items = json::array();
        for (std::size_t i = 0; i < count; ++i) items.push_back(batch_item(fmt::format("{}.t{}", prefix, i)));
        return json{{"events", items}}.dump();
    };
    const std::string size_error = R"({"error":"`events` must hold 1-200 event types","ok":false})";
    // 0 and 201 lie just outside the accepted range of 1 to 200, and the batch of 200 below is its
    // upper edge. The items are valid in themselves, so the size alone causes the refusal.
    EXPECT_EQ(ask(bhttp::verb::put, "/api/events", batch(0, "evapi.none")), std::pair(422, size_error));
    EXPECT_EQ(ask(bhttp::verb::put, "/api/events", batch(201, "evapi.many")), std::pair(422, size_error));
    // The first item of the oversized batch left no file, so the size is checked before saving
    // starts.
    EXPECT_FALSE(std::filesystem::exists(catalogue_dir() / "evapi.many.t0.json"));

    const auto [status, body] = ask(bhttp::verb::put, "/api/events", batch(200, "evapi.full"));
    // A reply with 200 types is long; the failure message shows its first 300 characters.
    ASSERT_EQ(status, 200) << body.substr(0, 300);
    const auto saved = parse(body);
    EXPECT_EQ(saved.at("ok"), true);
    EXPECT_EQ(saved.at("events").size(), 200U);
    // t199 is the last item, so its file shows that saving went through to the end of the batch.
    EXPECT_TRUE(std::filesystem::exists(catalogue_dir() / "evapi.full.t199.json"));

    // One bad item: only it is listed, and nothing is written.
    json mixed{{"events", {batch_item("evapi.mixed.good"), batch_item("Evapi.Bad"), batch_item("evapi.mixed.too")}}};
    const auto [bad_status, bad_body] = ask(bhttp::verb::put, "/api/events", mixed.dump());
    EXPECT_EQ(bad_status, 422);
    const auto refused = parse(bad_body);
    EXPECT_EQ(refused.at("error"), "some event types are invalid; none was saved");
    ASSERT_EQ(refused.at("errors").size(), 1U);
    EXPECT_EQ(refused.at("errors")[0].at("name"), "Evapi.Bad");
    // The good item stands before the bad one in the batch. Had items been checked and saved one
    // at a time, its file would exist by now.
    EXPECT_FALSE(std::filesystem::exists(catalogue_dir() / "evapi.mixed.good.json"));

    // A name given twice is saved twice; the later wins and shows twice.
    json twice{{"events", {batch_item("evapi.twice", "first"), batch_item("evapi.twice", "second")}}};
    const auto [twice_status, twice_body] = ask(bhttp::verb::put, "/api/events", twice.dump());
    ASSERT_EQ(twice_status, 200) << twice_body;
    const auto views = parse(twice_body).at("events");
    ASSERT_EQ(views.size(), 2U);
    // The first view also shows "second", so the views reflect the catalogue after the last save
    // and not the item at their own position.
    EXPECT_EQ(views[0].at("description"), "second");
    EXPECT_EQ(views[1].at("description"), "second");
    EXPECT_EQ(events::event_catalogue()->get("evapi.twice")->event_type.description, "second");
}

// A definition that is valid but cannot be written must not appear in the catalogue either, so
// memory and disk keep agreeing.
TEST_F(EventRoutes, AFileThatCannotBeWrittenIsRefusedAndNothingIsStored) {
    // The service runs as any user, root included, whom a read-only mode
    // does not stop: a directory where the type's file must go does.
    std::filesystem::create_directories(catalogue_dir() / "evapi.blocked.json" / "inside");
    // The whole listing is kept as text and compared below, which would show a change to another
    // type as well as an added one.
    const auto before = ask(bhttp::verb::get, "/api/events").second;
    const auto [status, body] = ask(bhttp::verb::put, "/api/events/evapi.blocked", type_body());
    EXPECT_EQ(status, 422);
    // rfind with position 0 is a starts-with test. What follows the colon is left open, because
    // the text of a system error differs between platforms.
    EXPECT_EQ(parse(body).at("error").get<std::string>().rfind("could not write evapi.blocked.json: ", 0), 0U)
        << body;
    EXPECT_EQ(events::event_catalogue()->get("evapi.blocked"), nullptr);
    EXPECT_EQ(ask(bhttp::verb::get, "/api/events").second, before);
    // The bulk save answers the same failure as the server's: items before it stay saved.
    json batch{{"events", {batch_item("evapi.blocked")}}};
    // The same unwritable file gives 500 here and 422 in the single save above. The item passes
    // the checks that would refuse the batch as a whole and fails while being saved.
    EXPECT_EQ(ask(bhttp::verb::put, "/api/events", batch.dump()).first, 500);
    // TearDown removes catalogue entries, and this directory never became one, so the test has to
    // delete it itself.
    std::filesystem::remove_all(catalogue_dir() / "evapi.blocked.json");
}

// Covers plain records, records wrapped in an event envelope and records picked by `path`. A
// record that breaks the schema is a successful validation, 200 with `valid` false; 404 and 422
// are for requests that cannot be validated.
TEST_F(EventRoutes, ValidatingARecord) {
    // The shipped example serves as the valid record, so the cases keep up with changes to the
    // schema. value() throws if the type has no example.
    const json payment = events::event_catalogue()->get("payment.confirmed")->event_type.example.value();
    // Builds an event envelope around `payment`. Without data the member is left out, not set to
    // null.
    const auto envelope = [&](std::string type, bool with_data) {
        json e{{"event_id", "e1"}, {"type", std::move(type)}, {"source", "s"}, {"occurred_at", "2026-03-02T00:00:00Z"}};
        if (with_data) e["data"] = payment;
        return e;
    };
    struct Case {
        std::string_view name;
        std::string type;
        json body;
        int status;
        std::string reply;  // whole body; "invalid" for a 200 with problems
    };
    // Without a path, an envelope must be of the type in the URL, and its `data` is what gets
    // checked; absent data counts as null and fails the schema. With a path, the value found there
    // is checked: `items.0` in {"items": [payment]} picks the payment itself.
    const Case cases[] = {
        {"unknown type", "evapi.nothing", {{"record", 5}}, 404,
         R"({"error":"unknown event type 'evapi.nothing'","ok":false})"},
        {"a valid record", "payment.confirmed", {{"record", payment}}, 200, R"({"errors":[],"valid":true})"},
        {"an invalid record", "payment.confirmed", {{"record", {{"amount", -5}}}}, 200, "invalid"},
        {"its own envelope checks the data", "payment.confirmed", {{"record", envelope("payment.confirmed", true)}},
         200, R"({"errors":[],"valid":true})"},
        {"an envelope of another type", "ticket.sold", {{"record", envelope("payment.confirmed", true)}}, 422,
         R"({"error":"the record is a 'payment.confirmed' event but you validate against 'ticket.sold'","ok":false})"},
        {"an envelope without data is null", "payment.confirmed", {{"record", envelope("payment.confirmed", false)}},
         200, "invalid"},
        {"a path into an array", "payment.confirmed", {{"record", {{"items", {payment}}}}, {"path", "items.0"}}, 200,
         R"({"errors":[],"valid":true})"},
        // With a path the envelope rule does not apply.
        {"a path into an envelope", "payment.confirmed",
         {{"record", envelope("ticket.sold", true)}, {"path", "data"}}, 200, R"({"errors":[],"valid":true})"},
        {"a missing path", "payment.confirmed", {{"record", {{"items", json::array()}}}, {"path", "items.0"}}, 422,
         R"({"error":"`path`: 'items.0' is missing in the record","ok":false})"},
        {"an empty path is no path", "ticket.sold", {{"record", envelope("payment.confirmed", true)}, {"path", ""}},
         422,
         R"({"error":"the record is a 'payment.confirmed' event but you validate against 'ticket.sold'","ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, body] = ask(bhttp::verb::post, "/api/events/" + c.type + "/validate", c.body.dump());
        EXPECT_EQ(status, c.status) << body;
        // For an invalid record the shape is checked, not the wording: at least one error, and a
        // `path` in the first one.
        if (c.reply == "invalid") {
            const auto reply = parse(body);
            EXPECT_EQ(reply.at("valid"), false);
            EXPECT_FALSE(reply.at("errors").empty());
            EXPECT_TRUE(reply.at("errors")[0].contains("path"));
        } else {
            EXPECT_EQ(body, c.reply);
        }
    }
    // `record` itself is required: a body with nothing but a path is refused with 422.
    EXPECT_EQ(ask(bhttp::verb::post, "/api/events/payment.confirmed/validate", R"({"path":"x"})").first, 422);
}

// Stores two events directly and reads them back over HTTP, to check order, masking, filters and
// the refusal of malformed queries.
TEST_F(EventRoutes, TheLogAnswersMaskedEventsNewestFirst) {
    // The store belongs to the process and may hold rows of other tests. The events here share the
    // source evapi-log, and the queries that count rows filter by it.
    auto store = events::event_store().value();
    const auto now = core::Instant::now().unix_millis();
    const auto event = [&](std::string id, std::string type, std::int64_t at, json data) {
        events::BusinessEvent e;
        e.event_id = std::move(id);
        e.type = std::move(type);
        e.source = "evapi-log";
        e.occurred_at = core::Instant::from_unix_millis(at);
        e.data = std::move(data);
        return e;
    };
    // The outer value() throws if the store reports an error; the boolean inside must be true for
    // the event to count as inserted.
    ASSERT_TRUE(store->insert(event("log-1", "guest.updated", now - 2000,
                                    {{"guest_id", "G-1"}, {"full_name", "Ayu Lestari"}, {"email", "ayu@example.com"}}))
                    .value());
    ASSERT_TRUE(store->insert(event("log-2", "payment.confirmed", now - 1000, {{"amount", 5}})).value());

    // `colour` is not a parameter of the log and is ignored, in contrast to a known parameter with
    // a malformed value, which gives 400 below.
    const auto [status, body] = ask(bhttp::verb::get, "/api/events/log?source=evapi-log&colour=blue");
    ASSERT_EQ(status, 200) << body;
    const auto events = parse(body).at("events");
    ASSERT_EQ(events.size(), 2U);
    // log-2 lies at now - 1000 and log-1 at now - 2000, so the event inserted last is also the
    // newer one and comes first.
    EXPECT_EQ(events[0].at("event_id"), "log-2");
    const auto& guest = events[1].at("data");
    EXPECT_EQ(guest.at("guest_id"), "G-1");
    // Only the difference from the original is checked, so the form of the mask may change.
    // guest_id above is not sensitive and passes unchanged.
    EXPECT_NE(guest.at("full_name"), "Ayu Lestari");
    EXPECT_NE(guest.at("email"), "ayu@example.com");
    // Searches the whole body, so the name must not slip through in another member either.
    EXPECT_EQ(body.find("Ayu"), std::string::npos);
    // The stored row keeps what was sent.
    const auto kept = store->query({.type = "guest.updated", .source = "evapi-log"}).value();
    EXPECT_EQ(kept.at(0).at("data").at("full_name"), "Ayu Lestari");

    // `reply` has three forms: a single digit is the number of events, a trailing `*` marks a
    // prefix, and anything else is the whole body. It must not be empty, because the check below
    // reads its last character.
    struct Case {
        std::string query;
        int status;
        std::string reply;  // whole body, or a prefix ending in "*"
    };
    // limit=0 still gives one event, although two match. An empty `type` is no filter. `from` is
    // inclusive: now - 1000 is exactly the time of log-2, which stays, while log-1 falls out. When
    // both bounds are malformed, `from` is the one reported.
    const Case cases[] = {
        {"limit=0&source=evapi-log", 200, "1"},
        {"source=evapi-log&type=payment.confirmed", 200, "1"},
        {"source=evapi-log&type=", 200, "2"},
        {"source=evapi-log&from=" + core::format_rfc3339_millis(core::Instant::from_unix_millis(now - 1000)), 200,
         "1"},
        {"from=2026-03-02", 400, R"({"error":"`from` must be an RFC 3339 timestamp","ok":false})"},
        {"from=x&to=y", 400, R"({"error":"`from` must be an RFC 3339 timestamp","ok":false})"},
        {"to=yesterday", 400, R"({"error":"`to` must be an RFC 3339 timestamp","ok":false})"},
        {"limit=abc", 400, "Failed to deserialize query string*"},
        {"type=a&type=b", 400, "Failed to deserialize query string*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto [s, b] = ask(bhttp::verb::get, "/api/events/log?" + c.query);
        EXPECT_EQ(s, c.status) << b;
        if (c.reply.size() == 1)
            EXPECT_EQ(parse(b).at("events").size(), std::stoul(c.reply)) << b;
        else if (c.reply.back() == '*')
            EXPECT_EQ(b.rfind(c.reply.substr(0, c.reply.size() - 1), 0), 0U) << b;
        else
            EXPECT_EQ(b, c.reply);
    }
}

// The export combines two sources: channels come from the catalogue, and operations from the nodes
// of the published flow.
TEST_F(EventRoutes, TheAsyncApiExportFollowsTheCatalogueAndTheDeployedFlow) {
    ASSERT_EQ(ask(bhttp::verb::put, "/api/events/evapi.async",
                  R"({"title":"Async","description":"d","owner":"ops","object":"o","schema":{"type":"object"}})")
                  .first,
              200);
    publish(json::parse(R"({"flows":[{"id":"main","name":"Main"}],"nodes":[
        {"id":"src","type":"source","match":"orders/*"},
        {"id":"wrap","type":"event","event_type":"evapi.async","label":"Wrap"}],
        "edges":[{"id":"e1","from":"src","to":"wrap"}]})"));
    // The viewer role is enough to read the export. The request goes through call directly,
    // because ask has no parameter for a token.
    const std::string viewer = token_for("reader", iam::Role::Viewer);
    auto res = call(bhttp::verb::get, "/api/events/asyncapi", {}, viewer);
    ASSERT_EQ(res.result_int(), 200) << res.body();
    const json doc = parse(res.body());
    EXPECT_EQ(doc.at("asyncapi"), "3.0.0");
    // No node uses vendor.updated, and it has a channel all the same: a type need not be in use to
    // be exported.
    EXPECT_TRUE(doc.at("channels").contains("evapi.async"));
    EXPECT_TRUE(doc.at("channels").contains("vendor.updated"));
    // The key joins `produce`, the event type and the node id `wrap`. The summary uses readable
    // names instead: the flow's name, the node's label and the match of the source that feeds it.
    EXPECT_EQ(doc.at("operations").at("produce.evapi.async.wrap").at("summary"),
              "Flow 'Main' node 'Wrap' emits evapi.async (fed by orders/*)");

    // The role may be low, but the token must be valid: an unknown one gives 401.
    EXPECT_EQ(call(bhttp::verb::get, "/api/events/asyncapi", {}, "not-a-token").result_int(), 401);
}

}  // namespace
}  // namespace kelm::api::routes
