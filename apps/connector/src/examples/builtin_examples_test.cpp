// The thirteen documents the gallery ships, each over the real reader,
// renderer, flow checks and node run-times: they read in member order, every
// placeholder names an input, they render and compile with the mock on and
// off, and a test run over each sample record gives what the example is for.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/validate.hpp"
#include "engine/deploy/deploy_test_support.hpp"
#include "engine/flow_test/dry_run.hpp"
#include "examples/embedded_examples.hpp"
#include "examples/example_catalogue.hpp"
#include "examples/example_render.hpp"
#include "lookups/lookup_store.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "sandbox/js_oneshot.hpp"
#include "sources/sftp/run/file_decode.hpp"

namespace kelm::examples {
namespace {

using nlohmann::json;
using pipeline::deploy::testing::DeployBench;

// Written out here a second time, apart from the list the table is built from, so a row moved,
// added or dropped there fails the first test until both lists agree. The tests that loop over all
// examples take their ids from here.
const std::vector<std::string> kGallery = {
    "plant-modbus-deadband",    "plant-opcua-alarm-alert", "plant-focas-history",   "plant-order-to-printer",
    "plant-zebra-label-verify", "biz-webhook-erp",         "biz-nightly-sql-email", "biz-sftp-import",
    "biz-payment-reconcile",    "biz-approval-posting",    "both-link-tabs",        "both-error-compensation",
    "both-app-form-answer"};

// The order in which the top-level members of a document must be written. Some may be absent, but
// a member that is not in this list fails the order check, because the expected order is filtered
// from these names alone.
const std::vector<std::string> kMemberOrder = {"id",   "title",   "audience", "purpose", "description",
                                               "runs", "needs",   "inputs",   "mock",    "lookups",
                                               "app",  "try",     "flow"};

// An unknown id records a failure and gives an empty text rather than stopping the caller. A
// caller that parses the empty text itself then gets an exception from the parser.
std::string text_of(const std::string& id) {
    for (const auto& row : builtin_example_table())
        if (row.name == id) return std::string(row.text);
    ADD_FAILURE() << "no built-in " << id;
    return {};
}

// A document that does not read is reported with the reader's message, and a default Example comes
// back, so later failures for the same id may only follow from the first.
Example example_of(const std::string& id) {
    auto read = Example::deserialize_json(text_of(id));
    EXPECT_TRUE(read) << id << ": " << read.error().message;
    return read ? *read : Example{};
}

// Every `{{KEY}}` of the value's texts.
void placeholders_in(const json& value, std::set<std::string>& out) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // In "{{A}}-{{B}}" the first pass has `at` 0 and `end` 3 and takes one character, "A"; the
        // search then goes on from 2, finds 6 and takes "B". An opening without a close ends the
        // scan of this text.
        for (auto at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 2)) {
            const auto end = text.find("}}", at + 2);
            if (end == std::string::npos) break;
            out.insert(text.substr(at + 2, end - at - 2));
        }
    } else if (value.is_structured()) {
        // Iterating an object gives its values, so a placeholder in a member's name is not
        // collected.
        for (const auto& element : value) placeholders_in(element, out);
    }
}

// Being a set, the result holds a key once however many texts use it, and compares equal to
// another set whatever order the texts came in.
std::set<std::string> placeholders_in(const json& value) {
    std::set<std::string> out;
    placeholders_in(value, out);
    return out;
}

// Returns a copy, so the flow may be a temporary. A missing node records a failure and gives an
// empty object: `at` on it throws, while `contains` just answers false, so the recorded failure is
// what tells the two apart.
json node_of(const json& flow, const std::string& id) {
    for (const auto& node : flow.at("nodes"))
        if (node.at("id") == id) return node;
    ADD_FAILURE() << "no node " << id;
    return json::object();
}

TEST(BuiltinExamples, TheTableListsEveryDocumentOfTheFolderInGalleryOrder) {
    std::vector<std::string> listed;
    for (const auto& row : builtin_example_table()) listed.emplace_back(row.name);
    // Vector equality checks the order too, not just which names are there.
    EXPECT_EQ(listed, kGallery);
    // No document in the folder is left out of the table.
    EXPECT_EQ(embedded_example_documents().size(), kGallery.size());
    std::vector<std::string> loaded;
    // The catalogue as loaded must give the same ids in the same order; an example dropped or
    // moved on the way from the table shows up here as a different list.
    for (const auto& example : load_examples()) loaded.push_back(example.id);
    EXPECT_EQ(loaded, kGallery);
}

TEST(BuiltinExamples, EachReadsInMemberOrderAndItsPlaceholdersNameInputs) {
    for (const auto& id : kGallery) {
        SCOPED_TRACE(id);
        const auto text = text_of(id);
        const auto example = example_of(id);
        EXPECT_EQ(example.id, id);

        // Written in table order, with needs, inputs and try in every one.
        std::vector<std::string> members;
        // Plain json sorts the members by name and would lose the order under test; ordered_json
        // keeps them as written.
        const auto in_order = nlohmann::ordered_json::parse(text);
        for (const auto& [name, value] : in_order.items()) members.push_back(name);
        std::vector<std::string> expected;
        // Filters the fixed order down to the members this document has. A document with "mock"
        // written before "inputs" gives members "mock, inputs" against expected "inputs, mock" and
        // fails; so does one with an unlisted member, which is missing from `expected`.
        std::ranges::copy_if(kMemberOrder, std::back_inserter(expected), [&](const std::string& m) {
            return std::ranges::find(members, m) != members.end();
        });
        EXPECT_EQ(members, expected);
        for (const char* required : {"needs", "inputs", "try"})
            EXPECT_NE(std::ranges::find(members, required), members.end()) << required;
        EXPECT_FALSE(example.inputs.empty());

        std::set<std::string> known;
        for (const auto& input : example.inputs) {
            known.insert(input.key);
            // A secret input answers to two placeholders: for a secret with the key TOKEN, both
            // TOKEN and TOKEN_NAME are known.
            if (input.kind == InputKind::secret) known.insert(input.key + "_NAME");
        }
        // Parsed again as plain json, the type `placeholders_in` takes; member order no longer
        // matters from here on.
        const auto doc = json::parse(text);
        for (const char* member : {"needs", "try", "flow", "app"}) {
            // Not every example has an app, and `at` would throw on the missing member.
            if (!doc.contains(member)) continue;
            for (const auto& key : placeholders_in(doc.at(member)))
                EXPECT_TRUE(known.contains(key)) << member << " uses {{" << key << "}}";
        }
        // Only what the catalogue or the render fills may hold placeholders.
        for (const char* member : {"title", "purpose", "description", "runs"})
            EXPECT_EQ(placeholders_in(doc.at(member)), std::set<std::string>{}) << member;

        // Tabs start with a comment, one-tab flows name no tab, edge ids say
        // where they run, every node has a place.
        const auto& flow = doc.at("flow");
        const auto& tabs = flow.at("flows");
        for (const auto& tab : tabs) {
            // Finds the first node of the tab in the order of the node list. With a single tab
            // nodes carry no "flow" member, so the first node of the whole list is taken.
            const auto first = std::ranges::find_if(flow.at("nodes"), [&](const json& n) {
                return tabs.size() == 1 || n.value("flow", std::string()) == tab.at("id").get<std::string>();
            });
            // A tab without nodes stops here, before the iterator is dereferenced. ASSERT leaves
            // the whole test, so the examples after this one are not checked in that run.
            ASSERT_NE(first, flow.at("nodes").end());
            EXPECT_EQ(first->at("type"), "comment") << tab.dump();
        }
        if (tabs.size() == 1) EXPECT_EQ(tabs[0].at("id"), "main");
        for (const auto& node : flow.at("nodes")) {
            // Holds both ways: with several tabs each node must name its tab, and with one tab
            // none may.
            EXPECT_EQ(node.contains("flow"), tabs.size() > 1) << node.at("id");
            EXPECT_TRUE(node.contains("x") && node.contains("y")) << node.at("id");
        }
        for (const auto& edge : flow.at("edges")) {
            // An edge from "a" to "b" must be called "a-b", and "a-b-error" when it leaves by the
            // port "error".
            std::string want = edge.at("from").get<std::string>() + "-" + edge.at("to").get<std::string>();
            if (edge.contains("from_port")) want += "-" + edge.at("from_port").get<std::string>();
            EXPECT_EQ(edge.at("id"), want);
        }
    }
}

// With a mock, the mocked nodes are exactly those that reach the outside
// system, and `real_only` marks exactly the answers only those nodes use.
TEST(BuiltinExamples, MockedNodesAreTheOnesThatReachTheOutsideSystem) {
    // Counted because examples without a mock are skipped: the total checked after the loop keeps
    // the test from passing with nothing compared.
    int with_mock = 0;
    for (const auto& id : kGallery) {
        SCOPED_TRACE(id);
        const auto example = example_of(id);
        if (!example.mock) continue;
        ++with_mock;
        std::set<std::string> real_only;
        for (const auto& input : example.inputs)
            if (input.real_only) real_only.insert(input.key);
        // The nodes that use at least one `real_only` answer.
        std::set<std::string> reaching;
        std::map<std::string, std::set<std::string>> users;  // placeholder to the nodes using it
        for (const auto& node : example.flow.at("nodes")) {
            // A source's `match` is its key inside the connector, no setting
            // of the system it reads.
            json settings = node;
            // Left in, a key used in `match` would count as a use by this node, which could put
            // the node among those reaching outside, or keep a key out of `only_mocked`.
            settings.erase("match");
            const auto used = placeholders_in(settings);
            for (const auto& key : used) users[key].insert(node.at("id").get<std::string>());
            if (std::ranges::any_of(used, [&](const std::string& k) { return real_only.contains(k); }))
                reaching.insert(node.at("id").get<std::string>());
        }
        const std::set<std::string> mocked(example.mock->nodes.begin(), example.mock->nodes.end());
        // Fails in both directions: for a node that uses a `real_only` answer but is not mocked,
        // and for a mocked node that uses none.
        EXPECT_EQ(reaching, mocked);
        // The reverse check, from keys to nodes. A key used by one mocked and one unmocked node is
        // left out. A `real_only` input that no node uses never enters `users`, so it fails the
        // comparison below as well.
        std::set<std::string> only_mocked;
        for (const auto& [key, nodes] : users)
            if (std::ranges::all_of(nodes, [&](const std::string& n) { return mocked.contains(n); }))
                only_mocked.insert(key);
        EXPECT_EQ(only_mocked, real_only);
        // A service that ships is the one the nodes name.
        if (!example.mock->services.empty())
            EXPECT_EQ(example.mock->services.begin()->first, example.mock->service);
    }
    EXPECT_EQ(with_mock, 7);
}

// The instance's mock services, as the deploy sees them: the rendered
// example's own, defined in mocks.json.
class ShippedMocks : public pipeline::deploy::MockServices {
public:
    explicit ShippedMocks(const json& services) {
        // Only the names are kept; what each mock answers plays no part in the checks made through
        // this class.
        for (const auto& [name, definition] : services.items()) names_.push_back(name);
    }
    std::vector<std::string> registry_names() const override { return names_; }
    std::expected<std::vector<std::string>, std::vector<std::string>> check_flow_mocks(const json&) const override {
        // A success with an empty list, whatever the flow holds: mocks defined in the flow itself
        // are not examined here.
        return std::vector<std::string>{};
    }
    void install_flow_mocks(const json*) const override {}

private:
    std::vector<std::string> names_;
};

// A bench on the node run-times the service builds.
struct ExampleBench : DeployBench {
    ExampleBench() {
        // Assigns the whole set of builders, so the sink constructor below has to be replaced
        // after this line or it would be overwritten. `pool` is already constructed here, as
        // members are built before the constructor's body runs.
        services.builders = pipeline::compile::default_node_builders(pool.get_executor());
        services.builders.make.sink = pipeline::compile::sink_node_constructor(nullptr);
        services.outputs.sinks.set(sinks::SinkKind::storage);
        // Two examples read PostgreSQL, which their Needs configure.
        services.postgres_pool = [] { return true; };
        // The signing secret the webhook example's Needs ask for.
        services.resolve_ref = [](std::string_view ref) -> std::optional<std::string> {
            // Matches the name anywhere in the reference text. Any other reference stays
            // unresolved, so an example that needs a further secret does not get one by accident.
            if (ref.find("secret:payments_webhook_secret") != std::string_view::npos) return "a-shared-hmac-key";
            return std::nullopt;
        };
    }
    ~ExampleBench() {
        // The engine is closed first, then `join` waits for the work still on the pool. Both have
        // to happen here: `pool` belongs to this struct and is destroyed before the base that
        // holds the engine.
        engine->close();
        pool.join();
    }
    // A single thread, so the blocking work handed to this executor runs one piece at a time.
    boost::asio::thread_pool pool{1};
};

RenderedExample render(const std::string& id, bool mock, const Answers& answers = {}) {
    // The id passed last is the name the copy is rendered under. Node ids in the result carry it
    // as a prefix, so "mail" of plant-opcua-alarm-alert becomes "plant-opcua-alarm-alert-mail",
    // unlike in the document itself.
    auto rendered = render_example(example_of(id), answers, mock, id);
    EXPECT_TRUE(rendered) << id << ": " << rendered.error().message;
    return rendered ? *rendered : RenderedExample{};
}

TEST(BuiltinExamples, EachRendersAndCompilesWithTheMockOnAndOff) {
    struct Case {
        std::string id;
        bool mock;
        Answers answers;
    };
    std::vector<Case> cases;
    // Thirteen ids, each twice, and the two e-mail cases make 28 renders. Examples that ship no
    // mock are rendered with the mock on too, and have to compile just the same.
    for (const auto& id : kGallery) {
        cases.push_back({id, true, {}});
        cases.push_back({id, false, {}});
    }
    // The optional e-mail branch switched on.
    cases.push_back({"plant-opcua-alarm-alert", false, {{"SMTP_HOST", "smtp.example.com"}}});
    cases.push_back({"plant-opcua-alarm-alert", true, {{"SMTP_HOST", "smtp.example.com"}}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + (c.mock ? " with the mock" : " without the mock") +
                     (c.answers.empty() ? "" : " and an SMTP host"));
        const auto rendered = render(c.id, c.mock, c.answers);
        const auto written = rendered_example_to_json(rendered).dump();
        // JSON written by `dump` never has two opening braces side by side outside a string, since
        // a member name comes first. A match is therefore a placeholder left unfilled in some
        // text.
        EXPECT_EQ(written.find("{{"), std::string::npos) << written;

        // A new bench for each case, so nothing deployed or registered for one example can make
        // the next one pass.
        ExampleBench bench;
        bench.services.mocks = std::make_shared<ShippedMocks>(rendered.mocks);
        const auto findings = bench.prepare(pipeline::deploy::testing::flow(rendered.flow.dump()));
        // Compares the issues as text lines with an empty list, so a failure prints each issue
        // rather than a count.
        EXPECT_EQ(pipeline::deploy::testing::lines(findings.issues), std::vector<std::string>{});
        if (!c.answers.empty()) {
            // Answering SMTP_HOST must switch the mail node on, seen by the absence of a
            // "disabled" member, and give the flow one line in its route summary.
            EXPECT_FALSE(node_of(rendered.flow, c.id + "-mail").contains("disabled"));
            EXPECT_EQ(findings.route_summary.size(), 1U);
        }
    }
}

// One test run of the rendered example over its sample record.
struct TestRun {
    pipeline::flow_test::FlowTestResult result;
    std::map<std::string, pipeline::model::TestStep> steps;  // the last step of each node
};

// The lookup tables the example ships, installed as a person installs them,
// in a store of their own.
void install_lookups(const json& tables) {
    // Returns void because the ASSERT macros need it. A failed ASSERT ends only this function: the
    // slot then keeps its earlier store and the caller goes on.
    auto store = lookups::LookupStore::open_memory();
    for (const auto& [name, table] : tables.items()) {
        // Rows are built below from a key and named values, the shape of a codelist; an example
        // shipping another kind of table needs its own way in.
        ASSERT_EQ(table.at("kind"), "codelist");
        ASSERT_TRUE(store->upsert_table(name, release::LookupKind::codelist, table.at("description").get<std::string>(),
                                        table.at("owner").get<std::string>(),
                                        table.at("columns").get<std::vector<std::string>>()));
        std::vector<release::LookupRow> rows;
        for (const auto& entry : table.at("entries"))
            rows.push_back({entry.at("key"), entry.at("values").get<std::map<std::string, json>>()});
        ASSERT_TRUE(store->upsert_entries(name, rows));
    }
    // Done even when the example ships no tables. The slot outlives the bench, so without this a
    // run could read the tables of the example before it.
    lookups::lookup_store_slot().replace(store);
}

TestRun test_run(const std::string& id) {
    const auto rendered = render(id, true);
    // Comes before the run, as nodes that look up a code find the tables through the slot.
    install_lookups(rendered.lookups);
    ExampleBench bench;
    bench.services.mocks = std::make_shared<ShippedMocks>(rendered.mocks);
    pipeline::flow_test::FlowTestContext context;
    context.executor = bench.engine;
    context.builders = bench.services.builders;
    context.blocking = bench.pool.get_executor();
    context.check_env = bench.services.check_env();
    const auto doc = pipeline::deploy::testing::flow(rendered.flow.dump());
    EXPECT_TRUE(rendered.try_.has_value());
    // Starts at the node the example's `try` names and feeds it the sample record, so sources do
    // not have to deliver anything.
    auto run = bench.runtime.run(
        pipeline::flow_test::run_flow_test(context, doc, rendered.try_->node, rendered.try_->record));
    EXPECT_TRUE(run) << (run ? "" : run.error().message);
    TestRun out;
    // With no steps in it, the empty result makes the caller's search for its node fail.
    if (!run) return out;
    // `*run` is moved from here, so the loop below reads the steps from `out.result`.
    out.result = std::move(*run);
    // Steps are taken in the order of the result, and a later step of the same node replaces the
    // earlier one.
    for (const auto& step : out.result.steps) out.steps.insert_or_assign(step.node_id, step);
    return out;
}

TEST(BuiltinExamples, ATestRunOverEachSampleGivesWhatTheExampleIsFor) {
    struct Case {
        std::string id;
        std::string node;     // without the prefix
        std::string path;     // JSON pointer into that node's output
        json expected;
    };
    const std::vector<Case> cases = {
        {"plant-modbus-deadband", "flag", "/metadata/over_limit", true},
        {"plant-opcua-alarm-alert", "once", "/status/alarmCode", "E-204"},
        {"plant-focas-history", "cut", "/metadata/cutting", true},
        {"plant-order-to-printer", "order", "/metadata/message", "FMT-2"},
        {"plant-order-to-printer", "order", "/metadata/fields",
         {{"BATCH", "B2610A"},
          {"ED", "29 10 2027"},
          {"PD", "30 10 2026"},
          {"LINE1", "PROD: 30 10 2026 B2610A"},
          {"LINE2", "EXP: 29 10 2027"}}},
        {"plant-zebra-label-verify", "serial", "/serial", "SKU-100-B2610A-0001"},
        {"biz-webhook-erp", "once", "/payment_id", "PAY-20261030-0001"},
        {"biz-sftp-import", "names", "/product_name", "Espresso beans 1 kg"},
        {"biz-sftp-import", "names", "/category", "coffee"},
        {"biz-payment-reconcile", "gw-once", "/payment_id", "PAY-1001"},
        {"both-link-tabs", "web-norm", "", {{"order_id", "W-1001"}, {"sku", "SKU-100"}, {"qty", 3}, {"via", "web"}}},
        {"both-app-form-answer", "price", "/message", "25 x SKU-100: IDR 2,850,000"},
        {"both-app-form-answer", "price", "/total", 2850000},
        {"both-app-form-answer", "price", "/discount_pct", 5},
    };
    // Every row makes a full test run of its own, also where several rows name the same example,
    // so no row depends on one before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.node + c.path);
        const auto run = test_run(c.id);
        // Adds the prefix the render gave the nodes: "plant-modbus-deadband" and "flag" give
        // "plant-modbus-deadband-flag". A node the record never reached has no step, and the
        // ASSERT below says so.
        const auto step = run.steps.find(c.id + "-" + c.node);
        ASSERT_NE(step, run.steps.end());
        EXPECT_EQ(step->second.status, "ok") << step->second.error;
        ASSERT_TRUE(step->second.output.has_value());
        // An empty path is the pointer to the whole output, as in the both-link-tabs row, which
        // compares the complete record.
        const auto pointer = json::json_pointer(c.path);
        ASSERT_TRUE(step->second.output->contains(pointer)) << step->second.output->dump();
        EXPECT_EQ(step->second.output->at(pointer), c.expected);
    }
}

TEST(BuiltinExamples, TheAppOfTheFormExamplePassesTheCompleteChecks) {
    const auto rendered = render("both-app-form-answer", true);
    ASSERT_TRUE(rendered.app.has_value());
    apps::AppValidationEnv env;
    // The app is checked against the sources of the same render, as if this flow were deployed,
    // and against no lookup tables at all.
    env.deployed_matches = std::set<std::string>(rendered.sources.begin(), rendered.sources.end());
    env.lookup_tables = std::set<std::string>{};
    const auto report = apps::validate_app(*rendered.app, env);
    EXPECT_TRUE(report.errors.empty()) << json(report.errors.size()).dump();
    for (const auto& e : report.errors) ADD_FAILURE() << e.path << ": " << e.message;
    // A warning fails the test as well: the shipped app must pass with neither errors nor
    // warnings.
    for (const auto& w : report.warnings) ADD_FAILURE() << "warning " << w.path << ": " << w.message;
    // The app keeps the id it has in the document; the render name does not prefix it as it does
    // the node ids.
    EXPECT_EQ(rendered.app->at("id"), "quote-desk");
}

// The script of one node of a built-in example, run once on a record.
json run_script(const std::string& id, const std::string& node, const json& record, const std::string& before = "") {
    sandbox::OneShotRequest request;
    // Takes the script from the document as written, not rendered, so `node` has no prefix and
    // placeholders would stay unfilled. `before` runs first in the same script and must end its
    // own last statement.
    request.script = before + node_of(example_of(id).flow, node).at("script").get<std::string>();
    request.limits.timeout = std::chrono::seconds(5);
    request.record = record;
    const auto reply = sandbox::run_once(request);
    // A failed script becomes an object with an "error" member, so callers test for one member
    // instead of a variant. An output that has an "error" member of its own reads the same.
    if (const auto* failure = std::get_if<sandbox::ScriptFailure>(&reply)) return json{{"error", failure->message}};
    const auto* out = std::get_if<json>(&reply);
    EXPECT_NE(out, nullptr);
    return out ? *out : json();
}

TEST(BuiltinExamples, TheReportCsvQuotesEveryCellThatWouldSplitARow) {
    // One row for each reason to quote: a comma with quotes, a lone carriage return and a lone
    // line feed; the fourth row needs none and must stay bare.
    const json record = {{"_schedule", {{"previous_date", "2026-10-30"}}},
                         {"rows",
                          {{{"order_id", "A-1"}, {"customer", "Toko \"Maju\", Jaya"}, {"amount", 120.5}, {"status", "paid"}},
                           {{"order_id", "A-2"}, {"customer", "line\rbreak"}, {"amount", 9}, {"status", "open"}},
                           {{"order_id", "A-3"}, {"customer", "two\nlines"}, {"amount", 1}, {"status", "open"}},
                           {{"order_id", "A-4"}, {"customer", "plain"}, {"amount", 2}, {"status", "void"}}}}};
    const json out = run_script("biz-nightly-sql-email", "csv", record);
    ASSERT_TRUE(out.contains("csv")) << out.dump();
    EXPECT_EQ(out.at("day"), "2026-10-30");
    // Counts the records, without the header line.
    EXPECT_EQ(out.at("count"), 4);
    const std::string csv = out.at("csv");
    // Quotes inside a cell are doubled, and each row, the last one included, ends in a carriage
    // return and line feed.
    EXPECT_EQ(csv,
              "order_id,customer,amount,status\r\n"
              "A-1,\"Toko \"\"Maju\"\", Jaya\",120.5,paid\r\n"
              "A-2,\"line\rbreak\",9,open\r\n"
              "A-3,\"two\nlines\",1,open\r\n"
              "A-4,plain,2,void\r\n");
    // Read back by the connector's own CSV reader: a header and four rows,
    // every cell as it was.
    const auto rows = pipeline::sftp_source::tokenize_csv(csv, U',', false);
    ASSERT_TRUE(rows) << rows.error().message;
    // Four records and the header. The line end after the last row must not read as a sixth, empty
    // row, and the breaks inside quoted cells must not split theirs.
    ASSERT_EQ(rows->size(), 5U);
    // Index 0 is the header, so 2 is order A-2. The amount went in as the number 9 and comes back
    // as text.
    EXPECT_EQ((*rows)[2].cells, (std::vector<std::string>{"A-2", "line\rbreak", "9", "open"}));
    EXPECT_EQ((*rows)[1].cells[1], "Toko \"Maju\", Jaya");
}

TEST(BuiltinExamples, TheQuoteScriptRefusesBadRequestsAndNeverRepeatsAKey) {
    struct Case {
        json request;
        std::string error;
    };
    // The quantities sit just outside the range at both ends, 0 and 10001, with 2.5 for a fraction
    // inside it.
    const std::vector<Case> refused = {
        {{{"sku", "SKU-999"}, {"qty", 1}}, "unknown SKU SKU-999 (known: SKU-100, SKU-200, SKU-300)"},
        {{{"sku", "SKU-100"}, {"qty", 0}}, "qty must be a whole number from 1 to 10000"},
        {{{"sku", "SKU-100"}, {"qty", 10001}}, "qty must be a whole number from 1 to 10000"},
        {{{"sku", "SKU-100"}, {"qty", 2.5}}, "qty must be a whole number from 1 to 10000"},
    };
    for (const auto& c : refused) {
        const json out = run_script("both-app-form-answer", "price", c.request);
        ASSERT_TRUE(out.contains("error")) << out.dump();
        // Looks for the text within the message, as the sandbox may put words of its own around
        // it.
        EXPECT_NE(out.at("error").get<std::string>().find(c.error), std::string::npos) << out.dump();
    }
    // At 9,000 a piece, 19 cost 171,000 with no discount; 20 come to 180,000 less 5 %, again
    // 171,000; 100 come to 900,000 less 10 %, which is 810,000. The pair 19 and 20 pins the
    // quantity at which the first discount starts.
    const std::vector<std::pair<int, std::string>> priced = {
        {19, "19 x SKU-300: IDR 171,000"}, {20, "20 x SKU-300: IDR 171,000"}, {100, "100 x SKU-300: IDR 810,000"}};
    for (const auto& [qty, message] : priced)
        EXPECT_EQ(run_script("both-app-form-answer", "price", {{"sku", "SKU-300"}, {"qty", qty}}).at("message"), message);

    // Two quotes in the same millisecond: the clock is held still.
    const std::string still = "Date.now = () => 1761800000000;\n";
    const json a = run_script("both-app-form-answer", "price", {{"sku", "SKU-100"}, {"qty", 1}}, still);
    const json b = run_script("both-app-form-answer", "price", {{"sku", "SKU-100"}, {"qty", 1}}, still);
    // The Q is the id's own first letter; the eight characters after it are the number.
    const std::string stamp = "Qmhcy8c8w";  // 1761800000000 in base 36
    ASSERT_TRUE(a.contains("quote_id")) << a.dump();
    EXPECT_TRUE(a.at("quote_id").get<std::string>().starts_with(stamp)) << a.dump();
    EXPECT_TRUE(b.at("quote_id").get<std::string>().starts_with(stamp)) << b.dump();
    // Both ids were just shown to start with the same stamp, so the difference has to come from
    // what follows it, across two separate runs of the script.
    EXPECT_NE(a.at("quote_id"), b.at("quote_id"));
}

}  // namespace
}  // namespace kelm::examples
