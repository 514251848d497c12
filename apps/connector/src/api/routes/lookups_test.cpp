// The lookup-table routes through the real router and HTTP server on a
// loopback socket, over a real engine whose live flow the tests set, with a
// fresh `lookups.db` in the process-wide slot for every test.
#include "api/routes/lookups.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "db/db_test_support.hpp"
#include "lookups/lookup_store_slot.hpp"

namespace kelm::api::routes {
namespace {

namespace bhttp = boost::beast::http;
using nlohmann::json;
using testing::parse;

// In milliseconds, the unit of the store's clock; replies show it as the text on the right.
constexpr std::int64_t kStart = 1714552200000;  // 2024-05-01T08:30:00Z

// Each test talks to the routes over HTTP, while `store_` gives it the very store the routes use,
// so it can check what was kept and not only what was answered.
class LookupRoutes : public testing::EngineOverHttp {
protected:
    // The store goes into the slot before start(), so no request can reach the store of an earlier
    // test.
    void SetUp() override {
        EngineOverHttp::SetUp();
        db_path_ = (dir_ / "lookups.db").string();
        // The clock is read on each call, so a test can move time forward by storing into `ms_`.
        // The lambda holds its own share of the atomic, which stays valid however long the store
        // lives.
        store_ = lookups::LookupStore::open(db_path_, [ms = ms_] { return ms->load(); }).value();
        lookups::lookup_store_slot().replace(store_);
        start();
    }
    // The base is torn down first, and only then is the store in the slot exchanged for one in
    // memory.
    void TearDown() override {
        EngineOverHttp::TearDown();
        // The file goes with the folder: later tests get a store of their own.
        lookups::lookup_store_slot().replace(lookups::LookupStore::open_memory());
    }
    // Sets the live flow from which the routes take `referenced_by` and the delete guard. The
    // document passes through text, so it is read by the flow reader like a deployed one.
    void publish(const json& doc) {
        auto live = std::make_shared<pipeline::executor::LiveFlow>();
        live->version = 3;
        live->flow = std::make_shared<const pipeline::model::FlowDoc>(pipeline::deploy::testing::flow(doc.dump()));
        bench_->engine->flow_state().publish(live);
    }
    // Keeps only status and body; a test that checks headers uses call() itself.
    std::pair<int, std::string> ask(bhttp::verb verb, const std::string& target, std::string body = {}) {
        auto res = call(verb, target, std::move(body));
        return {res.result_int(), res.body()};
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so later failures in
    // that test may follow from this one.
    void put_table(const std::string& name, const std::string& body) {
        const auto [status, reply] = ask(bhttp::verb::put, "/api/lookups/" + name, body);
        ASSERT_EQ(status, 200) << reply;
    }
    // Takes the bare array and wraps it in the `entries` member the body needs.
    void add_entries(const std::string& name, const json& entries) {
        const auto [status, reply] =
            ask(bhttp::verb::post, "/api/lookups/" + name + "/entries", json{{"entries", entries}}.dump());
        ASSERT_EQ(status, 200) << reply;
    }

    // Declared before `store_`, so it is destroyed after it and the folder outlasts the fixture's
    // hold on the database.
    secrets::testing::TempDir dir_;
    std::string db_path_;
    // Atomic because the test sets the time while the server may read it from another thread.
    std::shared_ptr<std::atomic<std::int64_t>> ms_ = std::make_shared<std::atomic<std::int64_t>>(kStart);
    std::shared_ptr<lookups::LookupStore> store_;
};

// Four nodes name `outlets`, but only `first` and `second` count: `idle` is disabled itself and
// `tab` sits in a disabled flow. `second` has no label, so its id stands in for it. `ghost` names
// a table that does not exist and has no edge, yet still counts as a user.
const char* const kTwoUsers = R"({
  "flows": [{"id": "main", "name": "Main"}, {"id": "off", "disabled": true}],
  "nodes": [
    {"id": "src", "type": "source", "match": "pos/*"},
    {"id": "first", "type": "lookup", "table": "outlets", "key": "$.outlet", "label": "Outlet"},
    {"id": "second", "type": "lookup", "table": "outlets", "key": "$.outlet"},
    {"id": "idle", "type": "lookup", "table": "outlets", "key": "$.outlet", "disabled": true},
    {"id": "tab", "type": "lookup", "table": "outlets", "key": "$.outlet", "flow": "off"},
    {"id": "ghost", "type": "lookup", "table": "ghosts", "key": "$.g"}
  ],
  "edges": [{"from": "src", "to": "first"}, {"from": "first", "to": "second"}]
})";

// Needs no fixture, as neither call touches the store it is given. The lambda states `int` because
// a body that only throws would deduce void.
TEST(LookupsStoreTask, AFailedCallAnswersFiveHundredWithItsDescription) {
    auto failed = LookupsApi::run_store_task([](lookups::LookupStore&) -> int { throw std::runtime_error("disk gone"); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_EQ(failed.error().body, json({{"error", "disk gone"}, {"ok", false}}));
    // A plain value passes through unchanged, wrapped once in the expected.
    EXPECT_EQ(LookupsApi::run_store_task([](lookups::LookupStore&) { return 7; }).value(), 7);
}

// No flow is published here, so every `referenced_by` must be an empty array rather than missing.
TEST_F(LookupRoutes, AFreshStoreListsTheSixSeedTables) {
    const auto [status, body] = ask(bhttp::verb::get, "/api/lookups");
    ASSERT_EQ(status, 200) << body;
    const auto tables = parse(body).at("tables");
    std::vector<std::string> names;
    for (const auto& t : tables) {
        names.push_back(t.at("name"));
        EXPECT_EQ(t.at("entries"), 0);
        EXPECT_EQ(t.at("owner"), "QRV");
        EXPECT_EQ(t.at("referenced_by"), json::array());
    }
    // The expected order is byte order by name, compared as a whole so that an added, lost or
    // moved table fails.
    EXPECT_EQ(names,
              (std::vector<std::string>{"cost_centres", "outlets", "parks", "xref_guest", "xref_item", "xref_vendor"}));
    // Compared as text to pin the members and their sorted order. The time is kStart, which shows
    // that the seeds are stamped by the store's clock.
    EXPECT_EQ(ask(bhttp::verb::get, "/api/lookups/parks").second,
              R"({"columns":["name","entity"],"description":"Parks: park code -> name and legal entity.",)"
              R"("entries":0,"kind":"codelist","name":"parks","owner":"QRV","referenced_by":[],)"
              R"("updated_at":"2024-05-01T08:30:00Z"})");
}

// The steps run in order on one table and build on each other: the first finds no `shifts`, the
// second creates it, and the later ones change it or are refused.
TEST_F(LookupRoutes, ATableIsCreatedChangedAndRefusedAsTheStoreRules) {
    // Kept apart because the name of the table and its present kind are part of the message,
    // spliced into the expected JSON below.
    const std::string refused_kind = "table 'shifts' is a codelist table; the kind cannot be changed";
    const struct {
        bhttp::verb verb;
        std::string target;
        std::string body;
        int status;
        std::string reply;  // the whole body; a prefix when it ends in '*'
    } steps[] = {
        {bhttp::verb::get, "/api/lookups/shifts", "", 404, R"({"error":"unknown lookup table 'shifts'","ok":false})"},
        {bhttp::verb::put, "/api/lookups/shifts", R"({"kind":"codelist"})", 200,
         R"({"columns":[],"description":"","entries":0,"kind":"codelist","name":"shifts","owner":"",)"
         R"("referenced_by":[],"updated_at":"2024-05-01T08:30:00Z"})"},
        {bhttp::verb::put, "/api/lookups/shifts",
         R"({"kind":"codelist","description":"Shifts","owner":"Plant","columns":["from","to"],"extra":1})", 200,
         R"({"columns":["from","to"],"description":"Shifts","entries":0,"kind":"codelist","name":"shifts",)"
         R"("owner":"Plant","referenced_by":[],"updated_at":"2024-05-01T08:30:00Z"})"},
        // Only `kind`: description and owner are cleared, columns kept.
        {bhttp::verb::put, "/api/lookups/shifts", R"({"kind":"codelist","description":null})", 200,
         R"({"columns":["from","to"],"description":"","entries":0,"kind":"codelist","name":"shifts",)"
         R"("owner":"","referenced_by":[],"updated_at":"2024-05-01T08:30:00Z"})"},
        {bhttp::verb::put, "/api/lookups/shifts", R"({"kind":"xref"})", 422,
         R"({"error":")" + refused_kind + R"(","ok":false})"},
        {bhttp::verb::put, "/api/lookups/Shifts", R"({"kind":"codelist"})", 422, R"({"error":*)"},
        {bhttp::verb::put, "/api/lookups/shifts", R"({"columns":["a","a"],"kind":"codelist"})", 422, R"({"error":*)"},
        // The reader's refusals, in plain text.
        {bhttp::verb::put, "/api/lookups/shifts", R"({"kind":"Codelist"})", 422,
         "Failed to deserialize the JSON body into the target type: kind: *"},
        {bhttp::verb::put, "/api/lookups/shifts", R"({"owner":"x"})", 422,
         "Failed to deserialize the JSON body into the target type: *"},
        {bhttp::verb::put, "/api/lookups/shifts", R"({"kind":"codelist","kind":"codelist"})", 422,
         "Failed to deserialize the JSON body into the target type: *"},
        {bhttp::verb::put, "/api/lookups/shifts", "{", 400, "Failed to parse the request body as JSON: *"},
        {bhttp::verb::get, "/api/lookups/%FF", "", 400, "Invalid URL: *"},
        {bhttp::verb::put, "/api/lookups/shifts", R"({"kind":"codelist","columns":[]})", 200, R"({"columns":[],*)"},
    };
    for (const auto& s : steps) {
        // The steps share the same EXPECT lines, so the trace is what tells which request failed.
        SCOPED_TRACE(std::string(bhttp::to_string(s.verb)) + " " + s.target + " " + s.body);
        const auto [status, body] = ask(s.verb, s.target, s.body);
        EXPECT_EQ(status, s.status) << body;
        // A closing `*` marks a prefix and is cut off before the comparison; it is used where the
        // rest of the message is left open.
        if (s.reply.ends_with('*'))
            EXPECT_TRUE(body.starts_with(s.reply.substr(0, s.reply.size() - 1))) << body;
        else
            EXPECT_EQ(body, s.reply);
    }
    // Read from the store, not from a reply: the refused change to `xref` must have left the
    // stored kind alone.
    EXPECT_EQ(store_->table_info("shifts").value()->kind, release::LookupKind::codelist);
}

// Covers the guard, the exact words `force` accepts, and the order of the checks: the guard comes
// before the question whether the table exists.
TEST_F(LookupRoutes, ADeleteIsGuardedByTheEnabledLookupNodesInDocumentOrder) {
    // One entry is enough to show at the end that deleting a table takes its entries along.
    add_entries("outlets", json::array({{{"key", "A1"}}}));
    publish(json::parse(kTwoUsers));
    // `first` shows its label and `second` its id. Both carry the match of `src`, which `second`
    // reaches only through `first`.
    const std::string users =
        R"([{"flow_id":"main","flow_name":"Main","node_id":"first","node_kind":"lookup","node_label":"Outlet",)"
        R"("source_match":"pos/*"},{"flow_id":"main","flow_name":"Main","node_id":"second","node_kind":"lookup",)"
        R"("node_label":"second","source_match":"pos/*"}])";
    // Members are spelled in sorted order, since the 409 replies are compared as text.
    const std::string in_use =
        R"({"error":"lookup table 'outlets' is used by 2 flow node(s); they fail until it exists again. Delete )"
        R"(anyway with ?force=true","ok":false,"referenced_by":)" +
        users + "}";
    // The single-table view must name the same users as the refusal; both sides are parsed, so
    // only the content counts here.
    EXPECT_EQ(parse(ask(bhttp::verb::get, "/api/lookups/outlets").second).at("referenced_by"), parse(users));

    // The refused deletes come first and must leave `outlets` in place for the forced one, after
    // which the same request finds nothing and is 404. For `ghosts`, forcing passes the guard and
    // only then meets the missing table.
    const struct {
        std::string target;
        int status;
        std::string reply;  // empty: not compared
    } steps[] = {
        {"/api/lookups/outlets", 409, in_use},
        {"/api/lookups/outlets?force=false", 409, in_use},
        {"/api/lookups/outlets?force=1", 400, ""},
        {"/api/lookups/outlets?force=true&force=true", 400, ""},
        // A missing table that nodes name is still guarded.
        {"/api/lookups/ghosts", 409, ""},
        {"/api/lookups/ghosts?force=true", 404, R"({"error":"unknown lookup table 'ghosts'","ok":false})"},
        {"/api/lookups/nothing", 404, R"({"error":"unknown lookup table 'nothing'","ok":false})"},
        {"/api/lookups/outlets?force=true&sort=x", 200, R"({"ok":true})"},
        {"/api/lookups/outlets?force=true", 404, ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.target);
        const auto [status, body] = ask(bhttp::verb::delete_, s.target);
        EXPECT_EQ(status, s.status) << body;
        // Steps with an empty reply check the status alone.
        if (!s.reply.empty()) EXPECT_EQ(body, s.reply);
    }
    // value() demands that the read worked; the inner has_value() then says that the table is
    // gone.
    EXPECT_FALSE(store_->table_info("outlets").value().has_value());
    // Counts in the database file itself, because entries left behind by a deleted table could not
    // be seen through the routes.
    EXPECT_EQ(db::testing::SideDb(db_path_).number("SELECT COUNT(*) FROM lookup_entries WHERE tbl='outlets'"), 0);
}

// One run of steps over `parks`, which starts empty. Later steps count on the rows earlier ones
// wrote, so their order matters.
TEST_F(LookupRoutes, EntriesArePagedWrittenDeletedAndResolved) {
    // Two wordings for a missing table: this one from the upsert and resolve, the next from the
    // page and the delete.
    const std::string missing_table = R"({"error":"lookup table 'nope' does not exist","ok":false})";
    const std::string unknown_table = R"({"error":"unknown lookup table 'nope'","ok":false})";
    json many = json::array();
    // Keys are padded to four digits so that byte order equals number order: `k0000` is first and
    // `k4999` last, which the paging steps rely on.
    for (int i = 0; i < 5000; ++i) many.push_back({{"key", fmt::format("k{:04}", i)}, {"values", {{"n", i}}}});
    // 5001 entries, one over the limit; `many` sits exactly on it and must pass.
    json too_many = many;
    too_many.push_back({{"key", "k5000"}});
    json keys = json::array();
    // 100001 copies of one key: the limit is on the length of the list, not on distinct keys.
    for (int i = 0; i < 100001; ++i) keys.push_back("x");
    // The oversized upsert goes first, so the total of 5000 seen later also shows that it wrote
    // nothing. A limit of 0 still yields one entry. P3 is not found afterwards because its
    // neighbour in the same call was refused.
    const struct {
        bhttp::verb verb;
        std::string target;
        std::string body;
        int status;
        std::string reply;  // the whole body; a prefix when it ends in '*'
    } steps[] = {
        {bhttp::verb::post, "/api/lookups/parks/entries", json{{"entries", too_many}}.dump(), 422,
         R"x({"error":"at most 5000 entries per call (use the CSV import for more)","ok":false})x"},
        {bhttp::verb::post, "/api/lookups/parks/entries", json{{"entries", many}}.dump(), 200,
         R"({"ok":true,"upserted":5000})"},
        {bhttp::verb::get, "/api/lookups/parks/entries?limit=0", "", 200,
         R"({"entries":[{"key":"k0000","updated_at":"2024-05-01T08:30:00Z","values":{"n":0}}],"total":5000})"},
        {bhttp::verb::get, "/api/lookups/parks/entries?offset=5000", "", 200, R"({"entries":[],"total":5000})"},
        {bhttp::verb::get, "/api/lookups/parks/entries?q=k4999&limit=%2B5&sort=x", "", 200,
         R"({"entries":[{"key":"k4999",*)"},
        {bhttp::verb::get, "/api/lookups/parks/entries?limit=-1", "", 400, "Failed to deserialize query string: *"},
        {bhttp::verb::get, "/api/lookups/parks/entries?limit=ten", "", 400, "Failed to deserialize query string: *"},
        {bhttp::verb::get, "/api/lookups/parks/entries?limit=", "", 400, "Failed to deserialize query string: *"},
        {bhttp::verb::get, "/api/lookups/parks/entries?limit=1&limit=2", "", 400,
         "Failed to deserialize query string: duplicate field `limit`"},
        {bhttp::verb::get, "/api/lookups/nope/entries", "", 404, unknown_table},
        {bhttp::verb::post, "/api/lookups/nope/entries", R"({"entries":[]})", 404, missing_table},
        {bhttp::verb::post, "/api/lookups/parks/entries", R"({"entries":[]})", 200, R"({"ok":true,"upserted":0})"},
        {bhttp::verb::post, "/api/lookups/parks/entries", R"({"entries":[["P1",{"name":"North"}],{"key":"P2"}]})", 200,
         R"({"ok":true,"upserted":2})"},
        {bhttp::verb::post, "/api/lookups/parks/entries", R"({"entries":[{"values":{}}]})", 422,
         "Failed to deserialize the JSON body into the target type: entries[0]: *"},
        // One bad value refuses the whole call; the kind of the refusal
        // decides, not a phrase the key happens to hold.
        {bhttp::verb::post, "/api/lookups/parks/entries",
         R"({"entries":[{"key":"P3"},{"key":"does not exist","values":{"a":{"b":1}}}]})", 422,
         R"({"error":"key 'does not exist': column 'a' must hold a string, number, boolean or null","ok":false})"},
        {bhttp::verb::get, "/api/lookups/parks/resolve?key=P3", "", 200, R"({"found":false})"},
        {bhttp::verb::get, "/api/lookups/parks/resolve?key=P1", "", 200, R"({"found":true,"values":{"name":"North"}})"},
        {bhttp::verb::get, "/api/lookups/parks/resolve?key=P2", "", 200, R"({"found":true,"values":{}})"},
        {bhttp::verb::get, "/api/lookups/parks/resolve?key=", "", 200, R"({"found":false})"},
        {bhttp::verb::get, "/api/lookups/parks/resolve", "", 400,
         "Failed to deserialize query string: missing field `key`"},
        {bhttp::verb::get, "/api/lookups/nope/resolve?key=P1", "", 404, missing_table},
        {bhttp::verb::post, "/api/lookups/parks/entries/delete", json{{"keys", keys}}.dump(), 422,
         R"({"error":"at most 100000 keys per call","ok":false})"},
        {bhttp::verb::post, "/api/lookups/nope/entries/delete", R"({"keys":[]})", 404, unknown_table},
        {bhttp::verb::post, "/api/lookups/parks/entries/delete", "nope", 400,
         "Failed to parse the request body as JSON: *"},
        {bhttp::verb::post, "/api/lookups/parks/entries/delete", R"({"keys":"P1"})", 422,
         "Failed to deserialize the JSON body into the target type: keys: *"},
        {bhttp::verb::post, "/api/lookups/parks/entries/delete", R"({"keys":["P1","P1","zz"]})", 200,
         R"({"deleted":1,"ok":true})"},
        {bhttp::verb::post, "/api/lookups/parks/entries/delete", R"({"keys":[]})", 200, R"({"deleted":0,"ok":true})"},
    };
    for (const auto& s : steps) {
        // Bodies here run to thousands of entries, so the trace and the failure texts are cut
        // short.
        SCOPED_TRACE(std::string(bhttp::to_string(s.verb)) + " " + s.target + " " + s.body.substr(0, 120));
        const auto [status, body] = ask(s.verb, s.target, s.body);
        EXPECT_EQ(status, s.status) << body.substr(0, 300);
        // As in the table steps, a closing `*` means that only the text before it must match.
        if (s.reply.ends_with('*'))
            EXPECT_TRUE(body.starts_with(s.reply.substr(0, s.reply.size() - 1))) << body.substr(0, 300);
        else
            EXPECT_EQ(body, s.reply);
    }
    // The default page holds 200, and no page more than 1000.
    EXPECT_EQ(parse(ask(bhttp::verb::get, "/api/lookups/parks/entries").second).at("entries").size(), 200U);
    // 5001 entries are stored by now: 5000, plus P1 and P2, less the deleted P1. The 1000 is thus
    // the cap at work and not a lack of rows.
    EXPECT_EQ(parse(ask(bhttp::verb::get, "/api/lookups/parks/entries?limit=5000").second).at("entries").size(), 1000U);
    // The upsert added its new column to the table's list.
    EXPECT_EQ(store_->table_info("parks").value()->columns, (std::vector<std::string>{"name", "entity", "n"}));
}

// Export is checked first, since its file then serves as the proof that the dry runs changed
// nothing.
TEST_F(LookupRoutes, ImportAnswersItsReportAndExportItsFile) {
    put_table("outlets", R"({"kind":"codelist","columns":["name","park"]})");
    // The value with a comma forces quoting in the export. `other` is not a column of the table,
    // so writing it adds it to the list.
    add_entries("outlets", json::parse(R"([{"key":"A1","values":{"name":"North, East","park":"P1"}},
                                           {"key":"A2","values":{"name":"x","other":"hidden"}}])"));
    // Puts the list back to two columns. A2 still holds its value for `other`, but the table no
    // longer names that column.
    put_table("outlets", R"({"kind":"codelist","columns":["name","park"]})");
    // The key leads, then the listed columns in their order. A2 has no `park`, which leaves an
    // empty last field, and its `other` does not appear.
    const std::string file = "key,name,park\nA1,\"North, East\",P1\nA2,x,\n";
    // Uses call() because the headers matter here as well as the body.
    auto exported = call(bhttp::verb::get, "/api/lookups/outlets/csv");
    EXPECT_EQ(exported.result_int(), 200);
    EXPECT_EQ(exported.body(), file);
    EXPECT_EQ(exported[bhttp::field::content_type], "text/csv; charset=utf-8");
    EXPECT_EQ(exported[bhttp::field::content_disposition], "attachment; filename=\"outlets.csv\"");
    EXPECT_EQ(ask(bhttp::verb::get, "/api/lookups/nope/csv"),
              std::pair(404, std::string(R"({"error":"lookup table 'nope' does not exist","ok":false})")));

    // Noted before the clock moves on an hour, so that a write by one of the dry runs would show
    // as a later time.
    const std::string updated_at = store_->table_info("outlets").value()->updated_at;
    ms_->store(kStart + 3'600'000);
    // In the first file A1 exists and A9 does not, hence one updated and one created out of two
    // rows. The report starts with `ok`, not with `columns`, so its own field order is kept. The
    // last step sends bad UTF-8 to a missing table and gets 400, as the text is checked before the
    // table.
    const struct {
        std::string target;
        std::string body;
        int status;
        std::string reply;  // the whole body; a prefix when it ends in '*'
    } steps[] = {
        {"/api/lookups/outlets/import?dry_run=true", "key,name,park\nA1,n1,P1\nA9,n9,P9\n", 200,
         R"({"ok":true,"dry_run":true,"mode":"merge","rows":2,"created":1,"updated":1,"deleted":0,)"
         R"("columns":["name","park"],"errors":[]})"},
        {"/api/lookups/outlets/import?dry_run=true&mode=replace", "key,name\nA1\n", 422,
         R"({"ok":false,"dry_run":true,"mode":"replace",*)"},
        {"/api/lookups/nope/import?dry_run=true", "key\nA\n", 404,
         R"({"error":"unknown lookup table 'nope'","ok":false})"},
        {"/api/lookups/outlets/import?mode=Merge", "key\n", 400, "Failed to deserialize query string: *"},
        {"/api/lookups/outlets/import?mode=", "key\n", 400, "Failed to deserialize query string: *"},
        {"/api/lookups/outlets/import?dry_run=1", "key\n", 400, "Failed to deserialize query string: *"},
        {"/api/lookups/outlets/import?mode=merge&mode=merge", "key\n", 400,
         "Failed to deserialize query string: duplicate field `mode`"},
        {"/api/lookups/nope/import", "key,name\nA\xFF,x\n", 400, "Request body didn't contain valid UTF-8: *"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.target);
        const auto [status, body] = ask(bhttp::verb::post, s.target, s.body);
        EXPECT_EQ(status, s.status) << body;
        if (s.reply.ends_with('*'))
            EXPECT_TRUE(body.starts_with(s.reply.substr(0, s.reply.size() - 1))) << body;
        else
            EXPECT_EQ(body, s.reply);
    }
    // Dry runs wrote nothing, not even the time of a change.
    EXPECT_EQ(store_->table_info("outlets").value()->updated_at, updated_at);
    // The same file as before, so neither the dry runs nor the refused requests touched an entry.
    EXPECT_EQ(ask(bhttp::verb::get, "/api/lookups/outlets/csv").second, file);

    // Without a query string it is a real merge; an unknown key is ignored.
    const auto [status, body] = ask(bhttp::verb::post, "/api/lookups/outlets/import?force=true", "key,name\nA3,5\n");
    EXPECT_EQ(status, 200) << body;
    // The 5 comes back as the string "5": the import keeps the field as text and makes no number
    // of it.
    EXPECT_EQ(store_->resolve("outlets", "A3").value(), json({{"name", "5"}}));
    // kStart plus one hour, so a real import does stamp the table with the present time.
    EXPECT_EQ(store_->table_info("outlets").value()->updated_at, "2024-05-01T09:30:00Z");
}

// Sends one body of exactly the limit and one a single byte longer, to pin both sides of the
// boundary.
TEST_F(LookupRoutes, TheImportTakesThirtyTwoMebibytesAndNoByteMore) {
    put_table("big", R"({"kind":"codelist","columns":["v"]})");
    // One header, then rows padded to exactly the limit.
    std::string body = "key,v\n";
    // Long values keep the number of rows, and with it the time of the test, within reason.
    const std::string row_value(1000, 'x');
    // A row is 1000 characters plus its key, a comma and a line break, well below 1100. Stopping
    // that far ahead means a row never overshoots and leaves room for the last one.
    for (int i = 0; body.size() + 1100 < kLookupImportBodyLimit; ++i) body += fmt::format("k{},{}\n", i, row_value);
    // Fills the rest exactly: the 6 is `last,` with its five characters and the line break. More
    // than 92 bytes remain after the loop, so the unsigned subtraction cannot wrap.
    body += "last," + std::string(kLookupImportBodyLimit - body.size() - 6, 'y') + "\n";
    // Without the exact size the two requests below would not test the boundary.
    ASSERT_EQ(body.size(), kLookupImportBodyLimit);
    // A dry run has the whole file read and counted but leaves nothing of it in the table.
    const auto [status, reply] = ask(bhttp::verb::post, "/api/lookups/big/import?dry_run=true", body);
    EXPECT_EQ(status, 200) << reply.substr(0, 200);
    EXPECT_TRUE(reply.starts_with(R"({"ok":true,"dry_run":true,)")) << reply.substr(0, 200);
    // The extra byte also starts a row with one field too few, yet the answer must be about the
    // length: the body is refused before it is read as CSV.
    body += "z";
    const auto [over, refusal] = ask(bhttp::verb::post, "/api/lookups/big/import?dry_run=true", body);
    EXPECT_EQ(over, 413);
    EXPECT_EQ(refusal, "Failed to buffer the request body: length limit exceeded");
}

// Breaks the database in two stages, first the writes and then the reads, and checks that what the
// caller got wrong is still answered 404 or 422.
TEST_F(LookupRoutes, ADatabaseFailureIsTheServersAndAMissingTableStaysTheCallers) {
    // Writes fail as on a read-only file; reads go on until the entries go.
    db::testing::SideDb side(db_path_);
    // Triggers belong to the schema in the file, so ones made over this second connection also
    // stop the store's own writes. `parks` exists already, so its PUT is an update and meets the
    // second trigger.
    side.exec(
        "CREATE TRIGGER no_entry BEFORE INSERT ON lookup_entries BEGIN SELECT RAISE(ABORT, 'attempt to write a "
        "readonly database'); END;"
        "CREATE TRIGGER no_table BEFORE UPDATE ON lookup_tables BEGIN SELECT RAISE(ABORT, 'attempt to write a "
        "readonly database'); END;");
    // A failed write answers with the bare message; the failed reads further down carry `lookup
    // database: ` in front.
    const std::string readonly = R"({"error":"attempt to write a readonly database","ok":false})";
    EXPECT_EQ(ask(bhttp::verb::put, "/api/lookups/parks", R"({"kind":"codelist"})"), std::pair(500, readonly));
    EXPECT_EQ(ask(bhttp::verb::post, "/api/lookups/parks/entries", R"({"entries":[{"key":"P1"}]})"),
              std::pair(500, readonly));
    // The missing table is noticed before an insert is tried, so the trigger never fires and the
    // answer stays 404.
    EXPECT_EQ(ask(bhttp::verb::post, "/api/lookups/nope/entries", R"({"entries":[{"key":"P1"}]})").first, 404);
    // The capital letter is refused before a write is tried, so the caller still gets 422 on a
    // database that takes no writes.
    EXPECT_EQ(ask(bhttp::verb::put, "/api/lookups/Parks", R"({"kind":"codelist"})").first, 422);

    // From here on reads fail as well. The table list and the single table are hit too, because
    // both report a number of entries.
    side.exec("DROP TABLE lookup_entries");
    for (const std::string target : {"/api/lookups", "/api/lookups/parks", "/api/lookups/parks/entries"}) {
        const auto [status, body] = ask(bhttp::verb::get, target);
        EXPECT_EQ(status, 500) << target;
        EXPECT_TRUE(body.starts_with(R"({"error":"lookup database: no such table: lookup_entries")")) << body;
    }
    // The export passes the store's message on as it is, so the prefix checked in the loop above
    // is absent here.
    const auto [status, body] = ask(bhttp::verb::get, "/api/lookups/parks/csv");
    EXPECT_EQ(status, 500);
    EXPECT_EQ(body, R"({"error":"no such table: lookup_entries","ok":false})");
}

}  // namespace
}  // namespace kelm::api::routes
