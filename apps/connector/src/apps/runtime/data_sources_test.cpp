/*
 * Checks the data-source runner end to end against the stores of the test fixture, and the filter
 * merge on its own. Most tests fill a store, send a JSON body through read_data_req and
 * data_source for a made-up caller, and compare the reply's rows, total and record. The sources
 * they name come from one shared app, `kShop`, whose odd entries are there to reach the edge
 * cases.
 */
#include "apps/runtime/data_sources.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/apps_test_support.hpp"
#include "apps/expr.hpp"
#include "apps/runtime/runtime_test_support.hpp"

namespace kelm::apps::runtime {
namespace {

using iam::Role;
using nlohmann::json;
using records::AppErrorKind;
using testing::J;
using testing::person;
using testing::Stores;

// Several entries are off on purpose: `Coll` has its type in the wrong letter case, `untyped` has
// none, `ev` has a limit of 0, `live` lists a number among its machines, and the order of `all`
// says "DESC". `hidden` sets no role itself; the editor role comes from its collection.
const json kShop = J(R"({"id": "shop", "slug": "s", "roles": ["viewer"],
  "collections": {"orders": {"schema": {"type": "object"}}, "secret": {"read_roles": ["editor"]}},
  "sources": {
    "mine": {"type": "collection", "collection": "orders", "filter": {"owner": "${user.name}", "state": "open"}},
    "by_mail": {"type": "collection", "collection": "orders", "filter": {"owner": "${user.email}"}},
    "by_whole_user": {"type": "collection", "collection": "orders", "filter": {"owner": "${user}"}},
    "all": {"type": "collection", "collection": "orders", "order": {"field": "n", "dir": "DESC"}},
    "blank": {"type": "collection", "collection": "orders", "filter": {"state": "${input.none}"}},
    "hidden": {"type": "collection", "collection": "secret"},
    "codes": {"type": "lookup", "table": "codes"},
    "nowhere": {"type": "lookup", "table": "missing"},
    "ev": {"type": "events", "limit": 0},
    "Coll": {"type": "Collection"},
    "untyped": {},
    "live": {"type": "live", "machines": ["m1", 5]},
    "all_live": {"type": "live"},
    "report": {"type": "reconcile"}
  }})");

struct DataSources : ::testing::Test {
    Stores stores;

    // Returns void because ASSERT_TRUE needs that. A failed insert ends this helper but not the
    // test that called it.
    void add(const json& data, const std::string& by = "ana") {
        ASSERT_TRUE(stores.records->create("shop", "orders", data, by, 100));
    }
    // The body must be one that read_data_req accepts, as its value is used right after the check.
    // An empty body is the request with every member absent.
    std::expected<json, AppError> read(const std::string& source, const std::string& body = "",
                                       Role role = Role::Viewer, const std::string& who = "ana") {
        auto req = read_data_req(body);
        EXPECT_TRUE(req) << body;
        return stores.run(data_source(stores.env(), kShop, source, std::move(*req), person(role, who)));
    }
    // Keeps the order of the rows, so comparisons check sorting too. Every row must have the
    // member.
    static std::vector<json> field(const json& reply, const char* name) {
        std::vector<json> out;
        for (const auto& row : reply["rows"]) out.push_back(row[name]);
        return out;
    }
};

TEST_F(DataSources, LookupAndRoleRefusals) {
    auto missing = read("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_json()["error"], "no source 'nope'");
    auto hidden = read("hidden", "", Role::Operator);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().to_json(), J(R"({"ok": false, "error": "source 'hidden' needs the editor role",
                                              "required_role": "editor", "role": "operator"})"));
    // Three ways to an unknown type: wrong letter case, no type, and one that no reader here
    // serves. They are faults of the app and not of the caller, hence 500.
    for (const char* name : {"Coll", "untyped", "report"}) {
        auto unknown = read(name);
        ASSERT_FALSE(unknown) << name;
        EXPECT_EQ(unknown.error().http_status(), 500);
    }
    EXPECT_EQ(read("Coll").error().message, "unknown source type 'Collection'");
    EXPECT_EQ(read("untyped").error().message, "unknown source type ''");
}

// A filter that reads `user` scopes the rows to the caller: a request filter
// of that name cannot lift it. Other source filters are still replaced.
TEST_F(DataSources, UserScopedFilterBindsOthersAreReplaced) {
    // Only the first record is both ana's and open. The second differs in owner and the third in
    // state, so `n` shows which filter was lost.
    add({{"owner", "ana"}, {"state", "open"}, {"n", 1}});
    add({{"owner", "bo"}, {"state", "open"}, {"n", 2}});
    add({{"owner", "ana"}, {"state", "done"}, {"n", 3}});

    auto own = read("mine");
    ASSERT_TRUE(own);
    EXPECT_EQ(field(*own, "n"), std::vector<json>{1});
    EXPECT_EQ((*own)["record"], J(R"({"count": 1})"));
    EXPECT_EQ((*own)["total"], 1);

    // The request's owner is ignored, not combined with the source's: combining the two would give
    // no row, and replacing would give 2.
    auto lifted = read("mine", R"({"filters": {"owner": "bo"}})");
    ASSERT_TRUE(lifted);
    EXPECT_EQ(field(*lifted, "n"), std::vector<json>{1});

    // `state` does not read `user`, so "done" takes the place of "open" while the owner stays ana:
    // only record 3 fits.
    auto replaced = read("mine", R"({"filters": {"state": "done"}})");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(field(*replaced, "n"), std::vector<json>{3});

    auto kept = read("mine", R"({"filters": {"state": null}})");
    ASSERT_TRUE(kept);
    EXPECT_EQ(field(*kept, "n"), std::vector<json>{1});

    // An empty template adds no filter.
    EXPECT_EQ(read("blank")->at("total"), 3);
}

// A caller for whom a filter reading `user` gives nothing to compare (a token
// or a user without an e-mail) owns no record: the filter is not dropped.
TEST_F(DataSources, AUserScopedFilterWithNothingToCompareShowsNoRecord) {
    // Both records have an owner, so a dropped filter would show as a total of 2, and an accepted
    // request filter as 1.
    add({{"owner", "ana@example.com"}, {"n", 1}});
    add({{"owner", "bo@example.com"}, {"n", 2}});
    const struct {
        const char* source;
        const char* body;
    } cases[] = {
        {"by_mail", ""},
        {"by_mail", R"({"filters": {"owner": "bo@example.com"}})"},
        {"by_whole_user", ""},
        {"by_whole_user", R"({"filters": {"owner": "bo@example.com"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.body);
        auto page = read(c.source, c.body);
        // The read succeeds with an empty page; having no record is not an error.
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ((*page)["total"], 0);
        EXPECT_EQ((*page)["rows"], json::array());
        EXPECT_EQ((*page)["record"], J(R"({"count": 0})"));
    }
}

using Filters = std::vector<std::pair<std::string, json>>;

// A request filter takes the place of the source filter of its name and goes to the end; null and "" leave the
// source's; a filter reading `user` binds. A large body must merge in one pass, not one per member.
TEST(CollectionFilters, RequestReplacesByNameAndAppends) {
    // `unset` reads an input that is not given, so it appears in a result only when the request
    // supplies it. The default caller is ana.
    const json source =
        J(R"({"filter": {"kind": "a", "owner": "${user.name}", "state": "open", "unset": "${input.x}"}})");
    const json context = app_template_context(json::object(), person(Role::Viewer), "shop", "s");
    const struct {
        const char* request;
        Filters expected;
    } cases[] = {
        {R"({})", {{"kind", "a"}, {"owner", "ana"}, {"state", "open"}}},
        {R"({"kind": "b"})", {{"owner", "ana"}, {"state", "open"}, {"kind", "b"}}},
        {R"({"kind": "", "state": null})", {{"kind", "a"}, {"owner", "ana"}, {"state", "open"}}},
        {R"({"owner": "bo"})", {{"kind", "a"}, {"owner", "ana"}, {"state", "open"}}},
        {R"({"unset": 1, "extra": [2], "kind": "c"})",
         {{"owner", "ana"}, {"state", "open"}, {"extra", json::array({2})}, {"kind", "c"}, {"unset", 1}}},
    };
    // Compares vectors, so order counts: the source's remaining filters come first and the
    // request's follow, each group sorted by name as JSON objects keep their keys.
    for (const auto& c : cases) EXPECT_EQ(collection_filters(source, context, J(c.request)), c.expected) << c.request;

    // `owner` is bound, so "bo" must vanish, while `state` must move from the source's place to
    // the end.
    json many = {{"owner", "bo"}, {"state", "done"}};
    Filters expected = {{"kind", "a"}, {"owner", "ana"}};
    for (int i = 0; i < 200000; ++i) {
        // Zero padding makes the order of names match the order of numbers, so `expected` can be
        // built in the same loop.
        const std::string name = fmt::format("f{:06}", i);
        // Every seventh value is null and must be skipped: 28,572 of the 200,000, which leaves
        // 171,428 to append.
        many[name] = i % 7 == 0 ? json(nullptr) : json(i);
        if (i % 7 != 0) expected.emplace_back(name, i);
    }
    // Last because "state" sorts after the names that start with "f".
    expected.emplace_back("state", "done");
    EXPECT_EQ(collection_filters(source, context, many), expected);
}

TEST_F(DataSources, CollectionOrderAndPaging) {
    for (int n : {1, 2, 3}) add({{"n", n}});
    // The source's "DESC" is not "desc": ascending.
    EXPECT_EQ(field(*read("all"), "n"), (std::vector<json>{1, 2, 3}));
    EXPECT_EQ(field(*read("all", R"({"sort": {"field": "n", "dir": "DESC"}})"), "n"), (std::vector<json>{3, 2, 1}));
    // Page 2 of size 2 starts at offset 2, which leaves the third record alone. The total still
    // counts all three.
    auto second = read("all", R"({"page": 2, "page_size": 2, "sort": {"field": "n"}})");
    ASSERT_TRUE(second);
    EXPECT_EQ(field(*second, "n"), std::vector<json>{3});
    EXPECT_EQ((*second)["total"], 3);
    EXPECT_EQ((*second)["page"], 2);
    // A field name the store refuses comes back as the caller's error, not as an internal one.
    auto bad_field = read("all", R"({"filters": {"no such!": 1}})");
    ASSERT_FALSE(bad_field);
    EXPECT_EQ(bad_field.error().kind, AppErrorKind::Invalid);
}

TEST_F(DataSources, LookupRowsAndMissingTable) {
    ASSERT_TRUE(stores.lookups->upsert_table("codes", release::LookupKind::codelist, "", "", std::nullopt));
    // Entry "a" carries a value named `key`, which must not replace the entry's real key.
    ASSERT_TRUE(stores.lookups->upsert_entries("codes", {{"b", {{"label", "Bee"}}}, {"a", {{"key", "spoof"}}}}));
    auto rows = read("codes", R"({"sort": {"field": "key", "dir": "desc"}})");
    ASSERT_TRUE(rows);
    // The order stays a, b although the request asks for descending: a lookup source does not use
    // the sort.
    EXPECT_EQ(field(*rows, "key"), (std::vector<json>{"a", "b"}));
    EXPECT_EQ((*rows)["rows"][1]["label"], "Bee");
    EXPECT_TRUE((*rows)["rows"][0]["updated_at"].is_string());
    // A table that does not exist reads as an empty one, with a count of 0.
    auto none = read("nowhere");
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)["rows"], json::array());
    EXPECT_EQ((*none)["record"], J(R"({"count": 0})"));
}

TEST_F(DataSources, EventsDatesAndLimit) {
    // Events e0 to e2 fall on 1, 2 and 3 March, so the newest is e2.
    for (int i = 0; i < 3; ++i) {
        events::BusinessEvent event{"e" + std::to_string(i), "order.created", "shop",
                                    core::parse_rfc3339_strict("2026-03-0" + std::to_string(i + 1) + "T10:00:00Z").value(),
                                    std::nullopt, std::nullopt, json{{"n", i}}};
        ASSERT_TRUE(stores.events->insert(event));
    }
    auto bad = read("ev", R"({"filters": {"from": "yesterday"}})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().http_status(), 422);
    EXPECT_EQ(bad.error().message, "'yesterday' is not a date (RFC 3339 or YYYY-MM-DD)");
    // `limit` 0 reads one event, the newest.
    auto one = read("ev");
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)["total"], 1);
    EXPECT_EQ((*one)["rows"][0]["event_id"], "e2");
    EXPECT_EQ(parse_app_date("2026-03-02").value(), core::parse_rfc3339_strict("2026-03-02T00:00:00Z").value());
}

TEST_F(DataSources, LiveReadings) {
    // No readings are set yet, and the reply is still a success with its meta filled in.
    auto without = read("all_live");
    ASSERT_TRUE(without);
    EXPECT_EQ((*without)["total"], 0);
    EXPECT_EQ((*without)["meta"], J(R"({"live": true, "machines": []})"));
    // One reading from a listed machine, one from another and one without a machine: the filter
    // must keep just the first.
    stores.readings = std::vector<json>{J(R"({"machine": {"id": "m1"}, "v": 1})"),
                                        J(R"({"machine": {"id": "m2"}, "v": 2})"), J(R"({"v": 3})")};
    auto some = read("live");
    ASSERT_TRUE(some);
    EXPECT_EQ(field(*some, "v"), std::vector<json>{1});
    EXPECT_EQ((*some)["meta"], J(R"({"live": true, "machines": ["m1"]})"));
    // The live reader sets no record, and the reply shows that as null.
    EXPECT_EQ((*some)["record"], nullptr);
}

TEST_F(DataSources, FlowWithoutEngine) {
    // The source names no flow, so its own name, "f", is used. The refusal comes from the flow
    // call and must pass through with its status and message unchanged.
    const json app = J(R"({"id": "a", "sources": {"f": {"type": "flow"}}})");
    auto out = stores.run(data_source(stores.env(), app, "f", DataReq{}, person(Role::Operator)));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().http_status(), 503);
    EXPECT_EQ(out.error().message, "the pipeline is not running");
}

}  // namespace
}  // namespace kelm::apps::runtime
