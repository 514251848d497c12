// The catalogue tools through the dispatcher, over the real process-wide
// stores (the event catalogue on files, a fresh lookup store per test, an
// installed insight store, the mock call log, the SIEM export): each answers
// what the route's service answers, and adds only its own argument rules.
#include "api/mcp/catalogue_tools.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/mcp/tool_dispatch.hpp"
#include "api/mcp/tool_result_test_support.hpp"
#include "api/routes/events.hpp"
#include "events/event_catalogue.hpp"
#include "insight/report/report_test_support.hpp"
#include "insight/store/installed_store.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "mock/mock_engine.hpp"
#include "mock/mock_registry.hpp"
#include "mock/mock_service.hpp"
#include "secrets/secret_registry.hpp"
#include "secrets/secrets_test_support.hpp"
#include "siem/siem_clock.hpp"
#include "siem/siem_export.hpp"
#include "siem/siem_worker.hpp"

namespace kelm::api::mcp {
namespace {

using nlohmann::json;
using api::testing::service_refusal;

// The name and kind stay fixed and the role alone varies, so a difference between two calls can be
// put down to the role.
iam::Identity caller_of(iam::Role role) {
    iam::Identity id;
    id.kind = iam::Identity::Kind::User;
    id.name = "vera";
    id.role = role;
    return id;
}

// Installed once for the program, as start-up does.
const std::filesystem::path& events_dir() {
    // A static inside the function is built on first use. The installer below runs during static
    // initialisation and needs the directory then, and it must last until the program ends because
    // the catalogue keeps its files there.
    static const secrets::testing::TempDir dir;
    return dir.path();
}
// The value is of no interest; initialising it installs the catalogue before any test runs. The
// catalogue is not replaced between tests, so types stored by one test remain for the others, and
// each test picks names of its own.
[[maybe_unused]] const bool catalogue_installed = [] {
    events::install_event_catalogue(events_dir());
    return true;
}();

insight::testing::StoreDir& insight_dir() {
    static insight::testing::StoreDir dir;
    return dir;
}
// The same pattern as for the catalogue: the report and SLA tests find a store in place without
// setting one up.
[[maybe_unused]] const bool insight_installed = [] {
    insight::install_insight_store(insight::testing::long_store(insight_dir()));
    return true;
}();

// Lookup tables start empty in each test, which is why several can create `outlets` or `parks`.
// The catalogue, the insight store, the mock registry and the SIEM exporter are shared by the
// program and carry over.
class CatalogueTools : public ::testing::Test {
protected:
    void SetUp() override { lookups::lookup_store_slot().replace(lookups::LookupStore::open_memory()); }
    // Waits for the test's pool work to end before the next SetUp exchanges the lookup store.
    void TearDown() override { blocking_.join(); }

    // One call as the MCP server makes it, awaited to its end.
    ToolOutcome tool(std::string_view name, const json& arguments = json::object(),
                     iam::Role role = iam::Role::Editor) {
        // The role defaults to Editor so that the writing tools can be called; the masking tests
        // pass Viewer.
        ToolContext context;
        context.principal = caller_of(role);
        context.shared = std::make_shared<const ToolShared>(ToolShared{state_, blocking_.get_executor()});
        context.audit_note = std::make_shared<AuditCtx>();
        return api::testing::run_tool_call(name, arguments, context);
    }
    // Uses EXPECT because a function that returns a value cannot hold a fatal assertion. After an
    // error the error value is still returned, so a later `at()` in the test may throw; the
    // failure printed here is the one to read.
    json ok(std::string_view name, const json& arguments = json::object()) {
        const ToolOutcome out = tool(name, arguments);
        EXPECT_FALSE(out.is_error) << name << " " << out.value;
        return out.value;
    }
    // Creates a codelist table. The tests that change its kind or leave its columns out depend on
    // this kind and on the default columns.
    void make_table(const std::string& name, const json& columns = {"name", "region"}) {
        ok("upsert_lookup_table", {{"name", name}, {"kind", "codelist"}, {"columns", columns}});
    }

    ApiState state_ = std::make_shared<ApiStateData>();
    boost::asio::thread_pool blocking_{2};
};

// Tells a refusal by the argument reader from one by the tool or the service: only the prefix with
// the tool's name counts, and the reason after it is left to the caller. A missing `error` reads
// as empty text and gives false.
bool is_argument_error(const ToolOutcome& out, std::string_view tool) {
    return out.is_error &&
           out.value.value("error", "").starts_with("invalid arguments for `" + std::string(tool) + "`: ");
}

// ---- business events ----------------------------------------------------

TEST_F(CatalogueTools, AnUpsertWithoutTitleAndObjectStoresWhatTheRouteStores) {
    const json schema = json::parse(R"({"type": "object", "properties": {"id": {"type": "string"}}})");
    // Null for `version` and `example` must count as not given. The route body below leaves both
    // out, and the two results are compared.
    const json by_tool = ok("upsert_event_type", {{"name", "mcpcat.by_tool"},
                                                  {"description", "d"},
                                                  {"owner", "Finance"},
                                                  {"version", nullptr},
                                                  {"example", nullptr},
                                                  {"schema", schema}});
    // The route's road: its body reader over the same members.
    auto body =
        core::read_json_value<release::TypeBody>(json{{"description", "d"}, {"owner", "Finance"}, {"schema", schema}});
    ASSERT_TRUE(body);
    // Stored under another name so that it is a first upsert as well and does not update the type
    // the tool has just stored.
    const ApiReply by_route = routes::EventsApi::upsert_type(state_, "mcpcat.by_route", std::move(*body));
    ASSERT_EQ(by_route.status, 200) << by_route.body;

    // An empty title shows the name on both roads.
    EXPECT_EQ(by_tool.at("title"), "mcpcat.by_tool");
    EXPECT_EQ(by_route.body.at("title"), "mcpcat.by_route");
    json tool_view = by_tool;
    json route_view = by_route.body;
    // The two types differ in name by design, and the title falls back to the name. With both
    // members removed, whatever still differs is a real difference between tool and route.
    for (const char* member : {"name", "title"}) {
        tool_view.erase(member);
        route_view.erase(member);
    }
    EXPECT_EQ(tool_view, route_view);
    EXPECT_EQ(by_tool.at("object"), "");
    // Reading the type back must give what the upsert answered, so that answer shows the stored
    // type and not an echo of the arguments.
    EXPECT_EQ(ok("get_event_type", {{"name", "mcpcat.by_tool"}}), by_tool);
}

TEST_F(CatalogueTools, EventToolRefusals) {
    // A complete, valid upsert. `with` copies it and replaces one member, so each case fails for
    // that member alone.
    const json base = {
        {"name", "mcpcat.refused"}, {"description", "d"}, {"owner", "o"}, {"schema", {{"type", "object"}}}};
    const auto with = [&](const char* member, json value) {
        json a = base;
        a[member] = std::move(value);
        return a;
    };
    struct Case {
        const char* tool;
        json arguments;
        std::string argument_reason;  // empty: the read passes
    };
    // The first gap found is the one reported: without name, description and owner the message
    // names `name`, and with a name given it moves on to `description`. A version of -1 is a
    // number out of range, hence an invalid value, while 1.5 and `"2"` are of the wrong type.
    const std::vector<Case> cases = {
        {"upsert_event_type", {{"schema", {{"type", "object"}}}}, "missing field `name`"},
        {"upsert_event_type",
         {{"name", "mcpcat.refused"}, {"schema", {{"type", "object"}}}},
         "missing field `description`"},
        {"upsert_event_type", with("version", -1), "invalid value"},
        {"upsert_event_type", with("version", 1.5), "invalid type"},
        {"upsert_event_type", with("version", "2"), "invalid type"},
        {"validate_event_record", {{"name", "x.y"}}, "missing field `record`"},
        {"validate_event_record", json::object(), "missing field `name`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
        const ToolOutcome out = tool(c.tool, c.arguments);
        ASSERT_TRUE(is_argument_error(out, c.tool)) << out.value;
        EXPECT_NE(out.value.at("error").get<std::string>().find(c.argument_reason), std::string::npos) << out.value;
        // The service was never asked, so there is no HTTP status to pass on.
        EXPECT_FALSE(out.value.contains("http_status"));
    }
    // This has to stand before the call with version 0, whose outcome is left open below and which
    // might store the type.
    EXPECT_EQ(events::event_catalogue()->get("mcpcat.refused"), nullptr);

    // A version of 0 and a null schema get past the read: the catalogue judges.
    const ToolOutcome version_zero = tool("upsert_event_type", with("version", 0));
    EXPECT_FALSE(is_argument_error(version_zero, "upsert_event_type")) << version_zero.value;
    // A null schema counts as given, unlike a null version, so the read passes and the refusal
    // comes from the service with its 422.
    const ToolOutcome null_schema = tool("upsert_event_type", with("schema", nullptr));
    ASSERT_TRUE(null_schema.is_error);
    EXPECT_EQ(null_schema.value.at("http_status"), 422) << null_schema.value;
    EXPECT_EQ(null_schema.value.at("ok"), false);

    EXPECT_EQ(tool("get_event_type", {{"name", "mcpcat.nope"}}).value,
              service_refusal(404, "unknown event type 'mcpcat.nope'"));
    EXPECT_EQ(tool("validate_event_record", {{"name", "mcpcat.nope"}, {"record", json::object()}}).value,
              service_refusal(404, "unknown event type 'mcpcat.nope'"));
}

TEST_F(CatalogueTools, ARecordIsCheckedAlikeWithoutPathAndWithAnEmptyOne) {
    const json schema = json::parse(R"({"type": "object", "required": ["id"],
                                        "properties": {"id": {"type": "string"}}})");
    ok("upsert_event_type", {{"name", "mcpcat.checked"}, {"description", "d"}, {"owner", "o"}, {"schema", schema}});
    // The required `id` is there but is a number where the schema wants a string. An invalid
    // record is a normal answer with `valid` false and not a tool error.
    const json record = {{"id", 7}};
    const json plain = ok("validate_event_record", {{"name", "mcpcat.checked"}, {"record", record}});
    EXPECT_EQ(plain.at("valid"), false);
    for (const json& path : {json(nullptr), json("")})
        EXPECT_EQ(ok("validate_event_record", {{"name", "mcpcat.checked"}, {"record", record}, {"path", path}}), plain)
            << path;
    // A path that leads nowhere in the record is an error: nothing was checked, so neither `valid`
    // value would be true.
    const ToolOutcome nowhere =
        tool("validate_event_record", {{"name", "mcpcat.checked"}, {"record", record}, {"path", "a.b"}});
    EXPECT_TRUE(nowhere.is_error);
    EXPECT_EQ(nowhere.value.at("http_status"), 422) << nowhere.value;
}

TEST_F(CatalogueTools, TheListIgnoresArgumentsAndTheLogRefusesABadTime) {
    const json listed = ok("list_event_types");
    EXPECT_TRUE(listed.at("events").is_array());
    EXPECT_TRUE(listed.contains("envelope"));
    EXPECT_EQ(ok("list_event_types", {{"extra", 1}}), listed);

    // A bare date is not enough here, as the log wants a full timestamp. An empty `from` or `type`
    // counts as not given, and a negative limit already fails in the argument reader.
    EXPECT_EQ(tool("event_log", {{"from", "2026-10-30"}}).value,
              service_refusal(400, "`from` must be an RFC 3339 timestamp"));
    EXPECT_TRUE(ok("event_log", {{"from", ""}, {"type", ""}, {"offset", 3}}).at("events").is_array());
    EXPECT_TRUE(is_argument_error(tool("event_log", {{"limit", -1}}), "event_log"));
}

// ---- lookup tables ------------------------------------------------------

TEST_F(CatalogueTools, LookupTableWrites) {
    make_table("outlets");
    struct Case {
        const char* what;
        json arguments;
        json expected;  // the whole error value
    };
    // Both refusals concern the kind but come from different places. The misspelt one is answered
    // by the tool without a status, and the change of kind is judged by the service against the
    // stored table, hence the 422.
    const std::vector<Case> cases = {
        {"a kind spelled with a capital",
         {{"name", "outlets"}, {"kind", "Codelist"}},
         {{"ok", false}, {"error", "unknown variant `Codelist`, expected `codelist` or `xref`"}}},
        {"the other kind of a stored table",
         {{"name", "outlets"}, {"kind", "xref"}},
         service_refusal(422, "table 'outlets' is a codelist table; the kind cannot be changed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolOutcome out = tool("upsert_lookup_table", c.arguments);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.value, c.expected);
    }
    EXPECT_TRUE(is_argument_error(tool("upsert_lookup_table", {{"name", "outlets"}}), "upsert_lookup_table"));

    // No description or owner: empty text; no columns: the stored ones stay.
    ok("upsert_lookup_table", {{"name", "outlets"}, {"kind", "codelist"}, {"description", "D"}, {"owner", "O"}});
    // An upsert replaces the texts and does not merge them: leaving out the description and owner
    // clears the D and O set just before. Neither of these two calls gives columns, so those that
    // remain are from `make_table`.
    const json kept = ok("upsert_lookup_table", {{"name", "outlets"}, {"kind", "codelist"}});
    EXPECT_EQ(kept.at("description"), "");
    EXPECT_EQ(kept.at("owner"), "");
    EXPECT_EQ(kept.at("columns"), json({"name", "region"}));
}

TEST_F(CatalogueTools, LookupEntriesPagesAndResolves) {
    make_table("outlets");
    json entries = json::array();
    // Keys are padded to five digits, k00000 to k04999, so a piece of text picks a predictable set
    // of them in the search below.
    for (int i = 0; i < 5000; ++i)
        entries.push_back({{"key", fmt::format("k{:05}", i)}, {"values", {{"name", i}, {"region", "north"}}}});
    json too_many = entries;
    too_many.push_back({{"key", "extra"}});
    EXPECT_EQ(tool("upsert_lookup_entries", {{"table", "outlets"}, {"entries", too_many}}).value,
              service_refusal(422, "at most 5000 entries per call (use the CSV import for more)"));
    // One entry too many refuses the whole call: the first 5000 are not stored either. Exactly
    // 5000 then pass, which fixes the limit from both sides.
    EXPECT_EQ(ok("get_lookup_entries", {{"table", "outlets"}}).at("total"), 0);
    EXPECT_EQ(ok("upsert_lookup_entries", {{"table", "outlets"}, {"entries", entries}}),
              json({{"ok", true}, {"upserted", 5000}}));
    // An entry without values is allowed. It makes the total 5001 and is resolved further down.
    ok("upsert_lookup_entries", {{"table", "outlets"}, {"entries", {{{"key", "bare"}}}}});

    struct Page {
        json arguments;
        std::size_t size;
    };
    // Without a limit a page has 200 entries; 0 is raised to 1 and 5000 is cut to 1000. An offset
    // past the end gives an empty page and no error. `k0499` matches k04990 to k04999, which are
    // ten keys.
    const std::vector<Page> pages = {
        {{{"table", "outlets"}}, 200},
        {{{"table", "outlets"}, {"limit", 0}}, 1},
        {{{"table", "outlets"}, {"limit", 5000}}, 1000},
        {{{"table", "outlets"}, {"offset", 6000}}, 0},
        {{{"table", "outlets"}, {"q", "k0499"}}, 10},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.arguments.dump());
        const json page = ok("get_lookup_entries", p.arguments);
        EXPECT_EQ(page.at("entries").size(), p.size);
        // The total counts the table and not the page, so it stays 5001 even where the page is
        // empty.
        if (!p.arguments.contains("q")) EXPECT_EQ(page.at("total"), 5001);
    }

    // Found without values and not found must stay apart: the first has an empty `values` object,
    // the second has no `values` at all. A missing key is an answer, whereas a missing table is an
    // error with 404.
    EXPECT_EQ(ok("resolve_lookup", {{"table", "outlets"}, {"key", "bare"}}),
              json({{"found", true}, {"values", json::object()}}));
    EXPECT_EQ(ok("resolve_lookup", {{"table", "outlets"}, {"key", "absent"}}), json({{"found", false}}));
    const ToolOutcome no_table = tool("resolve_lookup", {{"table", "ghosts"}, {"key", "k"}});
    EXPECT_TRUE(no_table.is_error);
    EXPECT_EQ(no_table.value.at("http_status"), 404);
    EXPECT_TRUE(is_argument_error(tool("resolve_lookup", {{"table", "outlets"}, {"key", 7}}), "resolve_lookup"));

    // `deleted` counts the entries that were there: two keys are given and one exists, so 1. The
    // absent key causes no error.
    EXPECT_EQ(ok("delete_lookup_entries", {{"table", "outlets"}, {"keys", {"bare", "absent"}}}),
              json({{"ok", true}, {"deleted", 1}}));
}

TEST_F(CatalogueTools, AHundredThousandRowsAreReportedInADryRunThenApplied) {
    make_table("parks", {"name"});
    std::string csv = "key,name\n";
    // Far above the 5000 entries one upsert accepts, since the import is the road for large
    // tables.
    for (int i = 0; i < 100000; ++i) csv += fmt::format("p{:06},Park {}\n", i, i);

    // Neither `dry_run` nor a mode is effectively given, and the answer shows the defaults: a dry
    // run, merging. The rows are counted as created although none is written, which the total of 0
    // confirms.
    const json report = ok("import_lookup_csv", {{"table", "parks"}, {"csv", csv}, {"mode", nullptr}});
    EXPECT_EQ(report.at("dry_run"), true);
    EXPECT_EQ(report.at("mode"), "merge");
    EXPECT_EQ(report.at("rows"), 100000);
    EXPECT_EQ(report.at("created"), 100000);
    EXPECT_EQ(ok("get_lookup_entries", {{"table", "parks"}}).at("total"), 0);

    // The same text is applied once `dry_run` is false, and it must report the number the dry run
    // promised. The last key, p099999, is then resolved to show that the final row arrived too.
    const json applied = ok("import_lookup_csv", {{"table", "parks"}, {"csv", csv}, {"dry_run", false}});
    EXPECT_EQ(applied.at("dry_run"), false);
    EXPECT_EQ(applied.at("created"), 100000);
    EXPECT_EQ(ok("get_lookup_entries", {{"table", "parks"}}).at("total"), 100000);
    EXPECT_EQ(ok("resolve_lookup", {{"table", "parks"}, {"key", "p099999"}}).at("values"),
              json({{"name", "Park 99999"}}));
}

TEST_F(CatalogueTools, ImportRefusals) {
    make_table("parks", {"name"});
    // The mode is compared with its exact spelling. This refusal and the one for an unknown table
    // are the tool's own and carry no `http_status`.
    EXPECT_EQ(tool("import_lookup_csv", {{"table", "parks"}, {"csv", "key,name\n"}, {"mode", "REPLACE"}}).value,
              json({{"ok", false}, {"error", "`mode` is `merge` or `replace`, not 'REPLACE'"}}));
    EXPECT_EQ(tool("import_lookup_csv", {{"table", "nope"}, {"csv", "key,name\na,b\n"}}).value,
              json({{"ok", false}, {"error", "lookup table 'nope' does not exist"}}));

    // A document with errors comes back whole as the error, and nothing is written.
    const ToolOutcome broken =
        tool("import_lookup_csv", {{"table", "parks"}, {"csv", "key,name\na,b\n,c\n"}, {"dry_run", false}});
    ASSERT_TRUE(broken.is_error);
    EXPECT_EQ(broken.value.at("ok"), false);
    EXPECT_EQ(broken.value.at("dry_run"), false);
    EXPECT_FALSE(broken.value.at("errors").empty());
    EXPECT_FALSE(broken.value.contains("http_status"));
    EXPECT_EQ(ok("get_lookup_entries", {{"table", "parks"}}).at("total"), 0);
}

// ---- examples and mocks -------------------------------------------------

// The program's table: the built-in documents in gallery order, the
// audience compared without regard to ASCII case.
TEST_F(CatalogueTools, ExamplesListedAndLookedUp) {
    // Keeps the ids in the order of the answer, so the comparisons below also check the order.
    auto listed = [&](const json& arguments) {
        std::vector<std::string> ids;
        const json answer = ok("list_examples", arguments);
        for (const auto& entry : answer.at("examples")) ids.push_back(entry.at("id"));
        return ids;
    };
    const auto all = listed(json::object());
    EXPECT_EQ(all.size(), 13U);
    EXPECT_EQ(listed({{"audience", nullptr}}), all);
    // Each audience lists its own examples alone: asking for the plant ones does not add those
    // marked `both`.
    EXPECT_EQ(listed({{"audience", "PLANT"}}),
              (std::vector<std::string>{"plant-modbus-deadband", "plant-opcua-alarm-alert", "plant-focas-history",
                                        "plant-order-to-printer", "plant-zebra-label-verify"}));
    EXPECT_EQ(listed({{"audience", "both"}}),
              (std::vector<std::string>{"both-link-tabs", "both-error-compensation", "both-app-form-answer"}));
    EXPECT_TRUE(is_argument_error(tool("list_examples", {{"audience", 1}}), "list_examples"));

    // Without rendering the tool answers itself, without `http_status`.
    EXPECT_EQ(tool("get_example", {{"id", "nope"}}).value, json({{"ok", false}, {"error", "no example 'nope'"}}));
    // Values without rendering have no effect, so the answer equals that of the plain call.
    // Rendering goes through the service, and the same unknown id then comes back with its 404.
    EXPECT_EQ(tool("get_example", {{"id", "nope"}, {"render", false}, {"values", {{"X", 1}}}}).value,
              json({{"ok", false}, {"error", "no example 'nope'"}}));
    EXPECT_EQ(tool("get_example", {{"id", "nope"}, {"render", true}}).value, service_refusal(404, "no example 'nope'"));
    EXPECT_TRUE(is_argument_error(tool("get_example", {{"id", "nope"}, {"values", "a=b"}}), "get_example"));
}

// A secret the caller sent to a mock service is not shown back to a viewer.
TEST_F(CatalogueTools, AViewerSeesTheMockCallLogMasked) {
    const std::string secret = "mcpcat-Hidden-Value-91";
    // Registered before the request is served, so that the value is already known as a secret when
    // the call is recorded and shown.
    secrets::register_secret_value(secret);
    // One endpoint whose wildcard path takes any request, so `/orders` is answered and gets into
    // the call log.
    auto service =
        mock::MockService::from_value(json::parse(R"({"endpoints":[{"path":"/*","response":{"body":"ok"}}]})"));
    ASSERT_TRUE(service);
    mock::mock_services().install(mock::MockOrigin::flow, {{"mcpcat-crm", *service}});
    {
        // The request is spawned detached, and `run()` returns when it has finished. The call is
        // therefore in the log before the tool reads it.
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            mock::serve_mock_request(mock::mock_services(), "mcpcat-crm",
                                     {.method = "POST",
                                      .path = "/orders",
                                      .query = "key=" + secret,
                                      .headers = {{"X-Client", secret}, {"Authorization", "Bearer x"}},
                                      .body = "{\"token\":\"" + secret + "\"}"}),
            boost::asio::detached);
        io.run();
    }
    const ToolOutcome out = tool("mock_calls", {{"service", "mcpcat-crm"}}, iam::Role::Viewer);
    ASSERT_FALSE(out.is_error) << out.value;
    ASSERT_EQ(out.value.at("calls").size(), 1u);
    const json& call = out.value.at("calls")[0];
    EXPECT_EQ(call.at("path"), "/orders");
    EXPECT_FALSE(call.at("headers").contains("Authorization"));
    // Searches the whole answer, because the secret was sent in the query, in a header and in the
    // body. The `Authorization` header is not masked but left out.
    EXPECT_EQ(out.value.dump().find(secret), std::string::npos) << out.value;

    // A service nobody installed has no calls; that is an empty list and not an error.
    EXPECT_EQ(ok("mock_calls", {{"service", "mcpcat-none"}}), json({{"calls", json::array()}}));
    EXPECT_TRUE(ok("list_mocks", {{"extra", true}}).contains("services"));
    // The registry is shared by the program, so the mock is taken out again for the tests that
    // follow.
    mock::mock_services().install(mock::MockOrigin::flow, {});
}

// ---- reports, SIEM and versions -----------------------------------------

TEST_F(CatalogueTools, MonthlyReportFormsAndRefusals) {
    struct Case {
        json arguments;
        json expected;
    };
    // The first case is wrong in both month and format, and the month's refusal with status 400
    // wins. The other two have a good month and are refused by the tool itself, without a status.
    // `CSV` shows that the format is matched with its case.
    const std::vector<Case> refusals = {
        // The month is judged before the format.
        {{{"month", "2026-13"}, {"format", "xml"}}, service_refusal(400, "month must be YYYY-MM")},
        {{{"month", "2026-01"}, {"format", "CSV"}},
         {{"ok", false}, {"error", "format must be json, html or csv, not 'CSV'"}}},
        {{{"month", "2026-01"}, {"format", "csv"}, {"part", "days"}},
         {{"ok", false}, {"error", "part must be one of flows, systems, daily, breaches, incidents, not 'days'"}}},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.arguments.dump());
        const ToolOutcome out = tool("get_monthly_report", c.arguments);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.value, c.expected);
    }

    const json report = ok("get_monthly_report", {{"month", "2026-01"}});
    EXPECT_EQ(report.at("month"), "2026-01");
    EXPECT_TRUE(report.contains("totals"));
    // Without a `part` the CSV holds the flows, and the answer says so. The HTML form covers the
    // report as one document, so it names no part.
    const json csv = ok("get_monthly_report", {{"month", "2026-01"}, {"format", "csv"}});
    EXPECT_EQ(csv.at("content_type"), "text/csv");
    EXPECT_EQ(csv.at("part"), "flows");
    EXPECT_EQ(csv.at("month"), "2026-01");
    const json html = ok("get_monthly_report", {{"month", "2026-01"}, {"format", "html"}});
    EXPECT_EQ(html.at("content_type"), "text/html");
    EXPECT_FALSE(html.contains("part"));
    EXPECT_NE(html.at("body").get<std::string>().find("<html"), std::string::npos);
}

TEST_F(CatalogueTools, SlaHealthRanges) {
    EXPECT_EQ(tool("get_sla_health", {{"range", "2h"}}).value,
              service_refusal(400, "range must be 1h, 6h, 24h, 7d, 30d or 90d"));
    // The range may be left out; a given one must be on the list, and `2h` is not, although it has
    // the right shape.
    EXPECT_FALSE(tool("get_sla_health").is_error);
}

TEST_F(CatalogueTools, VersionToolsNeedReleaseManagement) {
    // The arguments are read before release management is looked for: the missing `number` is
    // reported although the call could not have been served anyway.
    EXPECT_EQ(tool("get_version").value.at("error"),
              "invalid arguments for `get_version`: missing field `number`. See the tool's input schema.");
    EXPECT_TRUE(is_argument_error(tool("diff_versions", {{"from", -1}}), "diff_versions"));
    // With valid arguments all three get as far as the service and answer 503, since the fixture's
    // default-built state has no release management. The diff needs just `from`.
    for (const auto& [name, arguments] : std::vector<std::pair<std::string, json>>{
             {"list_versions", json::object()}, {"get_version", {{"number", 3}}}, {"diff_versions", {{"from", 1}}}}) {
        SCOPED_TRACE(name);
        const ToolOutcome out = tool(name, arguments);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.value.at("http_status"), 503) << out.value;
    }
}

// A sink that refuses each batch with the same permanent error and ignores the events. The test
// chooses the text and so can put a secret into it.
class FailingSiemSink : public siem::SiemSink {
public:
    explicit FailingSiemSink(std::string text) : text_(std::move(text)) {}
    std::optional<siem::SiemSendError> send(std::span<const siem::SiemEventPtr>) override {
        return siem::SiemSendError{siem::SiemSendError::Kind::permanent, text_};
    }

private:
    std::string text_;
};

// The last failure a sink met is kept redacted, and the tool shows it as the
// status has it.
TEST_F(CatalogueTools, AViewerSeesTheSiemStateMasked) {
    // Must come before the exporter is installed further down, since after that the state is no
    // longer disabled.
    EXPECT_EQ(ok("siem_status", {{"extra", 1}}), json({{"enabled", false}, {"sinks", json::array()}}));

    const std::string secret = "mcpcat-Siem-Token-77";
    // The secret has to be known before the sink fails, because the error text is kept from that
    // moment on.
    secrets::register_secret_value(secret);
    auto exporter = std::make_unique<siem::SiemExporter>();
    siem::SiemSinkHandle handle;
    handle.label = "splunk";
    handle.kind = "http";
    handle.queue = std::make_shared<siem::SiemQueue>(16);
    handle.stats = std::make_shared<siem::SiemSinkStats>();
    FailingSiemSink sink("401 Unauthorized: token " + secret + " refused");
    // Sends an empty batch to make the sink fail once. The failure is written to `handle.stats`,
    // which the copy pushed into the exporter shares, so the tool finds it there.
    siem::send_with_retry(sink, {}, handle.label, *handle.stats, siem::RetryConfig{}, siem::system_siem_clock());
    exporter->handles.push_back(handle);
    ASSERT_TRUE(siem::install_siem_exporter(exporter));

    const ToolOutcome out = tool("siem_status", json::object(), iam::Role::Viewer);
    ASSERT_FALSE(out.is_error) << out.value;
    const json& shown = out.value.at("sinks").at(0);
    EXPECT_EQ(shown.at("name"), "splunk");
    // Both halves matter: the readable part of the error must survive so that a viewer can see
    // what went wrong, and the secret must appear nowhere in the answer.
    EXPECT_NE(shown.at("last_error").get<std::string>().find("401 Unauthorized"), std::string::npos) << shown;
    EXPECT_EQ(out.value.dump().find(secret), std::string::npos) << out.value;
}

}  // namespace
}  // namespace kelm::api::mcp
