// App data sources and actions over the operations services, through the
// real router and server: reconcile reports stored by the store's own write,
// the cases those reports open, approvals parked in approvals.db, dead
// letters in the engine's trace store and the printer registry's slot.
#include "api/routes/apps_operations.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/routes/cases.hpp"
#include "api/routes/routes_test_support.hpp"
#include "apps/records/app_record_store.hpp"
#include "apps/store/apps_store_test_support.hpp"
#include "assurance/engine/assurance_error.hpp"
#include "flow/approvals/approvals_test_support.hpp"
#include "flow/reconcile_store/case_store.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"
#include "iam/store/audit_log.hpp"

namespace kelm::api::testing {
namespace {

namespace bhttp = boost::beast::http;
namespace rec = pipeline::reconcile;
using nlohmann::json;
using pipeline::approvals::ApprovalStore;
using pipeline::reconcile_store::reconcile_store_slot;
using pipeline::reconcile_store::ReconcileStore;

// One published app that holds every source and action the cases below call. The odd entries are
// deliberate: a numeric view, a capitalised view, an empty view, a month 13 and a case action with
// no `op`. The `${input.…}` texts are filled from the `input` of each request.
const char* kOperationsApp = R"({"id": "ops", "slug": "ops", "title": "Operations",
  "sources": {
    "reports": {"type": "reconcile"},
    "clean_reports": {"type": "reconcile", "ok": "true"},
    "failed_reports": {"type": "reconcile", "ok": "false"},
    "numbered_view": {"type": "reconcile", "view": 5},
    "capital_view": {"type": "reconcile", "view": "Reports"},
    "empty_view": {"type": "reconcile", "view": ""},
    "ledger": {"type": "reconcile", "view": "ledger"},
    "report": {"type": "reconcile", "view": "report", "id": "${input.id}"},
    "bad_day": {"type": "reconcile", "view": "report", "day": "2026-13-01"},
    "cases": {"type": "cases"},
    "case": {"type": "cases", "view": "case", "id": "${input.id}"},
    "summary": {"type": "cases", "view": "summary"},
    "inbox": {"type": "approvals"},
    "mine": {"type": "approvals", "mine": true},
    "posting": {"type": "posting"},
    "letters": {"type": "dead_letters"},
    "printers": {"type": "printers"},
    "jobs": {"type": "printers", "view": "jobs"},
    "capital_jobs": {"type": "printers", "view": "Jobs"},
    "board": {"type": "assurance"},
    "recall": {"type": "assurance", "view": "recall"},
    "odd_view": {"type": "assurance", "view": "Board"}
  },
  "actions": {
    "assign": {"type": "case", "op": "assign"},
    "comment": {"type": "case", "op": "comment"},
    "status": {"type": "case", "op": "status"},
    "link": {"type": "case", "op": "link"},
    "no_op": {"type": "case"},
    "bulk": {"type": "case", "op": "bulk", "comment": "${input.note}"},
    "bulk_template": {"type": "case", "op": "bulk", "action": "${input.word}"},
    "bulk_status": {"type": "case", "op": "bulk", "action": "status", "status": "investigating",
                    "success": "Moved ${input.who}."},
    "decide": {"type": "approval"}
  },
  "pages": [{"id": "home", "components": [{"type": "table", "source": "cases"}]}]})";

// Drives the app routes over HTTP with one app, "ops", and one token for each of three roles, so a
// case picks its caller by picking the token.
class AppOperations : public FlowOverHttp {
protected:
    // The base runs first because the state, the pool and the directory used below are its own.
    // Without a `blocking` executor the data and action routes answer 500 before any source runs.
    void SetUp() override {
        FlowOverHttp::SetUp();
        state_->blocking = pool_.get_executor();
        // The stores sit in process-wide slots, so each test puts in new ones. Rows left by an
        // earlier test would otherwise count in totals such as "3 reports".
        apps::records::app_record_store_slot().replace(apps::records::AppRecordStore::open_in_memory().value());
        reconcile_store_slot().replace(ReconcileStore::in_memory().value());
        ApprovalStore::open(dir_.path(), nullptr);
        store_ = apps::AppsFile::memory();
        apps::AppsFile::shared_slot().replace(store_);
        apps::AppsFile::Doc doc;
        apps::AppEntry e;
        e.id = "ops";
        e.slug = "ops";
        e.draft = json::parse(kOperationsApp);
        // Draft and published are the same definition. The requests here do not ask for the draft,
        // and an app with no published definition would be answered with 404.
        e.published = e.draft;
        e.rev = e.published_rev = 1;
        doc.apps["ops"] = std::move(e);
        ASSERT_TRUE(store_->save(store_->lock_writer(), std::move(doc)));
        viewer_ = token_for("vic", iam::Role::Viewer);
        operator_ = token_for("oli", iam::Role::Operator);
        editor_ = token_for("eda", iam::Role::Editor);
    }
    // The app store's slot outlives the fixture, so an empty store replaces the one holding "ops"
    // and later tests do not find the app.
    void TearDown() override {
        FlowOverHttp::TearDown();
        apps::AppsFile::shared_slot().replace(apps::AppsFile::memory());
    }

    struct Answer {
        int status = 0;
        json body;
    };
    Answer post(const std::string& target, const json& body, const std::string& token) {
        auto res = call(bhttp::verb::post, target, body.dump(), token);
        // Parsing runs with exceptions off: a reply that is not JSON becomes a discarded value,
        // and the comparison in the test fails instead of the helper throwing.
        return Answer{static_cast<int>(res.result_int()), json::parse(res.body(), nullptr, false)};
    }
    Answer data(const std::string& source, const json& body = json::object()) {
        return post("/api/apps/ops/data/" + source, body, operator_);
    }
    // Wraps the values in `input`, the member the action route reads. A null token means the
    // operator, the role most cases act as.
    Answer act(const std::string& action, const json& input, const std::string* token = nullptr) {
        return post("/api/apps/ops/actions/" + action, json{{"input", input}}, token ? *token : operator_);
    }
    // Detail of the newest "app.action" audit row; it takes the first row, so it relies on the
    // query giving the newest first. With no row it returns null, which then fails the caller's
    // comparison.
    json last_action_detail() {
        iam::AuditFilter filter;
        filter.action = "app.action";
        auto rows = stores_.audit->query(filter);
        EXPECT_TRUE(rows);
        if (!rows || rows->empty()) return nullptr;
        return rows->front().value("detail", json());
    }

    // A stored report with `missing` exceptions keyed K0, K1, ...; each
    // opens a case, as a reconcile node's run does.
    static std::int64_t report(const std::string& name, const std::string& day, std::size_t missing) {
        rec::ReconcileReport r;
        r.name = name;
        r.day = day;
        r.left.label = "Hub";
        r.right.label = "Bank";
        // The count has to agree with the exceptions pushed below: `missing` = 2 gives K0 with
        // amount 1.0 and K1 with amount 2.0.
        r.missing_right = missing;
        for (std::size_t i = 0; i < missing; ++i)
            r.exceptions.push_back({rec::ExceptionKind::missing_right, fmt::format("K{}", i), 1.0 + i, std::nullopt,
                                    std::nullopt});
        auto store = reconcile_store_slot().get().value();
        auto stored = store->store_report(std::move(r), 0, {{"pay", "hub", "Hub"}, {"pay", "bank", "Bank"}}, true);
        EXPECT_TRUE(stored) << stored.error().chain();
        // A failed write marks the test as failed but does not stop it; the 0 then stands in for
        // the id.
        return stored ? stored->id : 0;
    }
    // Ids of every case in ascending order, read from the case service without HTTP. Status "all"
    // keeps closed cases in, the limit of 1000 leaves room for the 501 of the bulk test, and the
    // sort makes an index such as ids[3] independent of the list's own order.
    static std::vector<std::int64_t> case_ids() {
        std::vector<std::int64_t> ids;
        auto page = api::routes::CasesApi::list(nullptr, {.status = "all", .limit = 1000});
        for (const auto& item : page.body["items"]) ids.push_back(item["id"].get<std::int64_t>());
        std::ranges::sort(ids);
        return ids;
    }

    std::shared_ptr<apps::AppsFile> store_;
    std::string viewer_, operator_, editor_;
};

TEST_F(AppOperations, ReconcileViewsAndTheirEdges) {
    // Three reports, of which only the second has exceptions. Their ids rise in the order stored,
    // which the checks on `newest` and `clean + 1` depend on.
    const auto clean = report("bank", "2026-03-01", 0);
    report("bank", "2026-03-02", 2);
    const auto newest = report("card", "2026-03-02", 0);
    // One entry in each of two ledgers, so a ledger view has 2 rows and a name filter cuts it to
    // 1. Reports number 3, so the totals alone show which view answered.
    ASSERT_TRUE(reconcile_store_slot().get().value()->post_entry({"bank", "hub", "A", "2026-03-02", 5'000'000, std::nullopt, 3650}));
    ASSERT_TRUE(reconcile_store_slot().get().value()->post_entry({"card", "hub", "B", "2026-03-02", 1'000'000, std::nullopt, 3650}));

    struct Case {
        const char* source;
        json body;
        int status;
        std::uint64_t total;
        json record;  // null: not checked
        const char* error;
    };
    const json three{{"total", 3}, {"with_exceptions", 1}};
    // The `ok` filter narrows `total` but not `with_exceptions`: the clean reports number 2, yet
    // the tally still counts the one failed report. An `ok` word that is neither true nor false
    // filters nothing, so "maybe" gives all 3.
    const Case cases[] = {
        {"reports", json::object(), 200, 3, three, nullptr},
        {"numbered_view", json::object(), 200, 3, three, nullptr},
        {"clean_reports", json::object(), 200, 2, {{"total", 2}, {"with_exceptions", 1}}, nullptr},
        {"failed_reports", json::object(), 200, 1, {{"total", 1}, {"with_exceptions", 1}}, nullptr},
        {"reports", {{"filters", {{"name", "bank"}}}}, 200, 2, {{"total", 2}, {"with_exceptions", 1}}, nullptr},
        {"reports", {{"filters", {{"ok", "maybe"}}}}, 200, 3, three, nullptr},
        // Any other view is the ledger tallies.
        {"capital_view", json::object(), 200, 2, nullptr, nullptr},
        {"empty_view", json::object(), 200, 2, nullptr, nullptr},
        {"ledger", {{"filters", {{"name", "bank"}}}}, 200, 1, nullptr, nullptr},
        // The day rule comes before the view.
        {"bad_day", json::object(), 422, 0, nullptr, "day '2026-13-01' is not a date (YYYY-MM-DD)"},
        {"reports", {{"filters", {{"day", "2026-02-30"}}}}, 422, 0, nullptr,
         "day '2026-02-30' is not a date (YYYY-MM-DD)"},
        {"reports", {{"filters", {{"day", "2026-3-02"}}}}, 422, 0, nullptr,
         "day '2026-3-02' is not a date (YYYY-MM-DD)"},
        {"reports", {{"filters", {{"day", "2026-03-02"}}}}, 200, 2, {{"total", 2}, {"with_exceptions", 1}}, nullptr},
        {"report", {{"input", {{"id", 999}}}}, 404, 0, nullptr, "report not found"},
    };
    for (const auto& c : cases) {
        Answer a = data(c.source, c.body);
        EXPECT_EQ(a.status, c.status) << c.source << " " << c.body << a.body;
        if (c.error != nullptr) {
            EXPECT_EQ(a.body["error"], c.error) << c.source;
            // A refusal has no total or record to compare, so the row ends here.
            continue;
        }
        EXPECT_EQ(a.body["total"], c.total) << c.source << " " << c.body;
        if (!c.record.is_null()) EXPECT_EQ(a.body["record"], c.record) << c.source << " " << c.body;
    }
    // Reports come newest first.
    EXPECT_EQ(data("reports").body["rows"][0]["id"], newest);
    Answer ledger = data("ledger", {{"filters", {{"name", "bank"}}}});
    EXPECT_EQ(ledger.body["rows"][0]["ledger"], "bank");
    EXPECT_EQ(ledger.body["record"], nullptr);

    // Page sizes held to 1..1000 by the window, the reply saying what was asked.
    Answer one = data("reports", {{"page_size", 0}, {"page", 2}});
    EXPECT_EQ(one.body["rows"].size(), 1u);
    // A page size of 0 is raised to 1, so page 2 is the second newest report: the order is card,
    // bank, bank, and the second is a bank one.
    EXPECT_EQ(one.body["rows"][0]["name"], "bank");
    // An export ignores the page number: page 3 of so few rows would otherwise be empty, yet all 3
    // come back.
    EXPECT_EQ(data("reports", {{"export", true}, {"page", 3}}).body["rows"].size(), 3u);

    // The id rule: as it stands, a text or a whole number.
    const json none{{"meta", {{"empty", "no report selected"}}}, {"record", nullptr}, {"rows", json::array()},
                    {"total", 0}};
    // An id that cannot be read means nothing is selected, a normal 200 with an empty table, so a
    // page can load before the user picks a row. The leading space in " 1" is enough to make the
    // text unreadable here.
    for (const json& id : {json(" 1"), json("abc"), json(1.5), json(true), json(nullptr)}) {
        Answer a = data("report", {{"input", {{"id", id}}}});
        ASSERT_EQ(a.status, 200) << id;
        EXPECT_EQ(a.body["meta"], none["meta"]) << id;
        EXPECT_EQ(a.body["rows"], none["rows"]) << id;
        EXPECT_EQ(a.body["total"], 0) << id;
        EXPECT_EQ(a.body["record"], nullptr) << id;
    }
    // The same id as text and as a number must find the same report. Its exceptions are served as
    // `rows`, so the record leaves them out and keeps the rest, such as the tolerance.
    for (const json& id : {json(std::to_string(clean)), json(clean)}) {
        Answer a = data("report", {{"input", {{"id", id}}}});
        ASSERT_EQ(a.status, 200) << id;
        EXPECT_EQ(a.body["record"]["id"], clean);
        EXPECT_FALSE(a.body["record"].contains("exceptions"));
        EXPECT_TRUE(a.body["record"].contains("tolerance"));
        EXPECT_EQ(a.body["rows"], json::array());
        EXPECT_EQ(a.body["meta"], nullptr);
    }
    // `clean + 1` is the second report, with exceptions K0 and K1; the search text "K1" leaves one
    // of them.
    Answer exceptions = data("report", {{"input", {{"id", clean + 1}}}, {"q", "K1"}});
    ASSERT_EQ(exceptions.status, 200);
    EXPECT_EQ(exceptions.body["total"], 1);
    EXPECT_EQ(exceptions.body["rows"][0]["key"], "K1");
    // Indexing a JSON object by a key it lacks yields null, so this passes when the member is
    // absent as well as when it is null.
    EXPECT_EQ(exceptions.body["record"]["exceptions"], nullptr);
}

TEST_F(AppOperations, CaseViewsAndFilters) {
    // Three exceptions open three cases, with amounts 1, 2 and 3.
    report("bank", "2026-03-02", 3);
    const auto ids = case_ids();
    ASSERT_EQ(ids.size(), 3u);

    Answer listed = data("cases", {{"page_size", 2}});
    ASSERT_EQ(listed.status, 200) << listed.body;
    // `total` counts every match, while `rows` holds only the page: 3 against 2.
    EXPECT_EQ(listed.body["total"], 3);
    EXPECT_EQ(listed.body["rows"].size(), 2u);
    EXPECT_TRUE(listed.body["record"].is_object()) << listed.body;

    struct Filter {
        json filters;
        std::uint64_t total;
    };
    // Both bounds are inclusive: a minimum of 2 keeps the amounts 2 and 3, and a maximum of "1.0"
    // keeps the amount 1. Numbers may come as text or as JSON numbers.
    const Filter filters[] = {
        {{{"min_amount", "2.5"}}, 1},      // amounts 1, 2, 3
        {{{"min_amount", 2}}, 2},
        {{{"min_amount", "twelve"}}, 3},   // no filter
        {{{"max_amount", "1.0"}}, 1},
        {{{"ledger", "bank"}}, 3},
        {{{"ledger", "card"}}, 0},
    };
    for (const auto& f : filters)
        EXPECT_EQ(data("cases", {{"filters", f.filters}}).body["total"], f.total) << f.filters;

    Answer one = data("case", {{"input", {{"id", std::to_string(ids[1])}}}});
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.body["record"]["case"]["id"], ids[1]);
    // The total is the number of rows sent, and a new case already has at least one.
    EXPECT_EQ(one.body["total"], one.body["rows"].size());
    EXPECT_GE(one.body["rows"].size(), 1u);
    // As with reports, an unreadable id selects nothing and is not an error. The number 2.5 is
    // refused, not rounded to a case id.
    for (const json& id : {json("1x"), json(nullptr), json(2.5)}) {
        Answer a = data("case", {{"input", {{"id", id}}}});
        EXPECT_EQ(a.body["meta"], (json{{"empty", "no case selected"}})) << id;
        EXPECT_EQ(a.body["total"], 0);
    }
    // A well-formed id that no case has is a 404, unlike the unreadable ids above.
    Answer missing = data("case", {{"input", {{"id", 987654}}}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["error"], "no such case");

    Answer summary = data("summary", {{"page_size", 1}});
    ASSERT_EQ(summary.status, 200) << summary.body;
    EXPECT_TRUE(summary.body["record"].contains("ageing"));
    // The rows are the record's ageing list itself; the page size of 1 asked for does not cut it.
    EXPECT_EQ(summary.body["rows"], summary.body["record"]["ageing"]);
    // A bad filter of the case service comes back as its own refusal.
    Answer refused = data("cases", {{"filters", {{"day", "someday"}}}});
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.body["error"], "day 'someday' is not a date (YYYY-MM-DD)");
}

// One case worked through the app leaves the history the REST routes leave.
TEST_F(AppOperations, CaseActionsAndTheirHistory) {
    report("bank", "2026-03-02", 1);
    const auto id = case_ids().at(0);
    const std::string text_id = std::to_string(id);

    // One action on the case and what must come back. The assignee defaults to the word
    // "unchecked" because null is itself an expected value: it means the case is unassigned.
    struct Step {
        const char* action;
        json input;
        int status;
        const char* error;
        json assignee = "unchecked";
        // Members the action's audit row carries, as the case routes record them.
        json audited = json::object();
    };
    // The steps share one case and run in order, since the history checked at the end is built
    // from them. An action trims spaces round its id, which the data sources do not. An assignee
    // of blanks only clears the assignment. The refused steps must leave no event behind.
    const Step steps[] = {
        {"assign", {{"id", " " + text_id + " "}, {"assignee", "ana"}}, 200, nullptr, "ana", {{"assignee", "ana"}}},
        {"assign", {{"id", text_id}, {"assignee", "   "}}, 200, nullptr, nullptr},
        {"comment", {{"id", text_id}, {"comment", "bank is late"}}, 200, nullptr},
        {"status",
         {{"id", text_id}, {"status", "resolved"}, {"resolution", "matched"}},
         200,
         nullptr,
         "unchecked",
         {{"status", "resolved"}, {"resolution", "matched"}}},
        {"status", {{"id", text_id}}, 422, nullptr},
        {"assign", {{"id", text_id + "a"}}, 422, "the case / approval id is missing or not a number (send `input.id`)"},
        {"assign", {{"id", 987654}}, 404, "no such case"},
        {"no_op", {{"id", text_id}}, 500, "unknown case op ''"},
    };
    for (const auto& s : steps) {
        Answer a = act(s.action, s.input);
        EXPECT_EQ(a.status, s.status) << s.action << " " << s.input << a.body;
        if (s.error != nullptr) EXPECT_EQ(a.body["error"], s.error) << s.action;
        // The reply carries the id as text without the spaces it was sent with.
        if (s.status == 200) EXPECT_EQ(a.body["id"], text_id) << s.action;
        if (s.assignee != "unchecked") EXPECT_EQ(a.body["record"]["assignee"], s.assignee) << a.body;
        if (!s.audited.empty()) {
            // Read straight after the action, while its row is still the newest one.
            const json detail = last_action_detail();
            for (const auto& [key, value] : s.audited.items())
                EXPECT_EQ(detail.value(key, json()), value) << s.action << " " << key;
        }
        // Only the start is compared, as the message goes on to list the allowed words.
        if (s.status == 422 && s.error == nullptr)
            EXPECT_TRUE(a.body["error"].get<std::string>().starts_with("status must be one of")) << a.body;
    }
    // The empty op is audited with the case before it is refused.
    json refused = last_action_detail();
    EXPECT_EQ(refused["op"], "");
    // The audit row holds the case as a number, although the input sent it as text.
    EXPECT_EQ(refused["case"], id);
    EXPECT_EQ(refused["error"], "unknown case op ''");

    // Read from the store itself, past the app layer, so the check covers what was saved and not
    // only what was replied.
    auto detail = pipeline::reconcile_store::CaseStore(*reconcile_store_slot().get().value()).get_detail(id).value().value();
    std::vector<std::string> history;
    for (const auto& e : detail.events) history.push_back(e.actor + " " + e.action);
    // Five events: the creation by "system" and one for each of the four steps that succeeded. The
    // blank assignee shows up as "unassigned".
    EXPECT_EQ(history, (std::vector<std::string>{"system created", "oli assigned", "oli unassigned", "oli comment",
                                                 "oli status"}));
    EXPECT_EQ(detail.recon_case.status, "resolved");
    ASSERT_EQ(detail.comments.size(), 1u);
    EXPECT_EQ(detail.comments[0].body, "bank is late");

    // A viewer never reaches the case service.
    EXPECT_EQ(act("comment", {{"id", text_id}, {"text", "x"}}, &viewer_).status, 403);
}

TEST_F(AppOperations, BulkIdsAndTheLimit) {
    // 501 cases, one more than a bulk action accepts.
    report("bank", "2026-03-02", 501);
    const auto ids = case_ids();
    ASSERT_EQ(ids.size(), 501u);

    // Three entries are usable: a text, a number and a text with a plus sign. "x" and 3.5 are
    // skipped without failing the request, so 3 cases are updated. The order is mixed on purpose.
    json mixed = json::array({std::to_string(ids[11]), ids[6], "x", 3.5, "+" + std::to_string(ids[3])});
    Answer some = act("bulk", {{"ids", mixed}, {"action", "comment"}, {"note", "checked"}});
    ASSERT_EQ(some.status, 200) << some.body;
    EXPECT_EQ(some.body["message"], "3 case(s) updated");
    EXPECT_EQ(some.body["record"]["updated"], 3);
    // A bulk action has no single case to name, so the reply's id is null, and its audit row has
    // no `case` member either.
    EXPECT_EQ(some.body["id"], nullptr);
    pipeline::reconcile_store::CaseStore cases(*reconcile_store_slot().get().value());
    // The three chosen cases have one comment each. ids[2] and ids[4], the neighbours of ids[3],
    // have none, which would catch an id read off by one.
    for (auto [id, comments] : {std::pair{ids[11], 1u}, std::pair{ids[6], 1u}, std::pair{ids[3], 1u},
                                std::pair{ids[2], 0u}, std::pair{ids[4], 0u}})
        EXPECT_EQ(cases.get_detail(id).value().value().comments.size(), comments) << id;
    json detail = last_action_detail();
    EXPECT_EQ(detail["op"], "bulk");
    EXPECT_FALSE(detail.contains("case"));

    // When no entry is usable the list counts as empty and is refused, instead of reporting
    // success with 0 cases updated.
    Answer nothing = act("bulk", {{"ids", json::array({"a", "b"})}, {"action", "comment"}});
    EXPECT_EQ(nothing.status, 422);
    EXPECT_EQ(nothing.body["error"], "`ids` is empty (send `input.ids`, a list of case ids)");
    // A literal `action` is the word as written, never expanded.
    Answer literal = act("bulk_template", {{"ids", json::array({ids[0]})}, {"word", "comment"}});
    EXPECT_EQ(literal.status, 422);
    EXPECT_EQ(literal.body["error"], "action '${input.word}' is not assign, comment or status");

    json all = json::array();
    for (auto id : ids) all.push_back(id);
    Answer too_many = act("bulk_status", {{"ids", all}, {"who", "all"}});
    EXPECT_EQ(too_many.status, 422) << too_many.body;
    // The limit refuses the whole request; it does not take the first 500 and drop the rest.
    EXPECT_EQ(too_many.body["error"], "at most 500 cases per bulk action");
    // Without its last id the list holds 500, the largest size allowed.
    all.erase(all.size() - 1);
    Answer applied = act("bulk_status", {{"ids", all}, {"who", "all"}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(applied.body["record"]["updated"], 500);
    // The action's own `success` text, with `who` filled in, takes the place of the default "N
    // case(s) updated".
    EXPECT_EQ(applied.body["message"], "Moved all.");
    const auto moved = api::routes::CasesApi::list(nullptr, {.status = "investigating", .limit = 1});
    // The total counts all matches although the page holds one. Exactly 500 shows that the 501st
    // case, named only in the refused request, was not moved.
    EXPECT_EQ(moved.body["total"], 500);
}

TEST_F(AppOperations, ApprovalsDecidedUnderTheNodesRules) {
    // Two pending requests: one to approve and one to reject, as a decided request cannot serve
    // both checks.
    auto parked = pipeline::approvals::testing::park_request({{"order", "A-1"}});
    const auto id = ApprovalStore::shared()->park(parked).value().id;
    const auto other = ApprovalStore::shared()->park(pipeline::approvals::testing::park_request()).value().id;

    Answer inbox = post("/api/apps/ops/data/inbox", json::object(), viewer_);
    ASSERT_EQ(inbox.status, 200) << inbox.body;
    EXPECT_EQ(inbox.body["total"], 2);
    // A viewer may read the inbox but not decide, so each row says so and the `mine` list below is
    // empty for the viewer. The editor, who may decide both, gets 2.
    EXPECT_EQ(inbox.body["rows"][0]["can_decide"], false);
    EXPECT_TRUE(inbox.body["record"].is_object());
    EXPECT_EQ(post("/api/apps/ops/data/mine", json::object(), viewer_).body["total"], 0);
    EXPECT_EQ(post("/api/apps/ops/data/mine", json::object(), editor_).body["total"], 2);

    struct Case {
        json input;
        const std::string* token;
        int status;
        const char* error;
    };
    // Refusals come first, because each must leave its request pending for the decisions that
    // follow. The words are matched exactly, so "Approve" with a capital is unknown, and a missing
    // decision reads as ''.
    const Case cases[] = {
        {{{"id", id}, {"decision", "Approve"}}, &editor_, 422, "decision 'Approve' is not approve or reject"},
        {{{"id", id}}, &editor_, 422, "decision '' is not approve or reject"},
        {{{"id", "x"}, {"decision", "approved"}}, &editor_, 422,
         "the case / approval id is missing or not a number (send `input.id`)"},
        // The node asks for an editor: an operator passes the app's gate only.
        {{{"id", id}, {"decision", "approved"}}, &operator_, 403, "approval #{} is decided by role editor or above"},
        {{{"id", other}, {"decision", "reject"}}, &editor_, 422, "a rejection needs a comment (the reason)"},
    };
    for (const auto& c : cases) {
        Answer a = act("decide", c.input, c.token);
        EXPECT_EQ(a.status, c.status) << c.input << a.body;
        // The expected text goes through the formatter so that its `{}` becomes the id, known only
        // at run time. Messages without a placeholder pass through unchanged.
        EXPECT_EQ(a.body["error"], fmt::format(fmt::runtime(c.error), id)) << c.input;
        // The body is rebuilt from its own error text, so any member beyond `ok` and `error` would
        // fail the comparison.
        if (c.status == 403) EXPECT_EQ(a.body, (json{{"ok", false}, {"error", a.body["error"]}}));
    }
    // The same request that refused the operator above is accepted from an editor, so the earlier
    // refusals did not use it up.
    Answer approved = act("decide", {{"id", std::to_string(id)}, {"decision", "approved"}}, &editor_);
    ASSERT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(approved.body["record"]["status"], "approved");
    EXPECT_EQ(approved.body["record"]["decided_by"], "eda");
    json detail = last_action_detail();
    EXPECT_EQ(detail["approval"], id);
    EXPECT_EQ(detail["decision"], "approved");
    Answer rejected = act("decide", {{"id", other}, {"decision", "reject"}, {"comment", "late"}}, &editor_);
    ASSERT_EQ(rejected.status, 200) << rejected.body;
    // The input word was "reject"; the audit row stores the resulting status word, "rejected".
    EXPECT_EQ(last_action_detail()["decision"], "rejected");
}

TEST_F(AppOperations, DeadLettersPostingAndPrinters) {
    // Three letters, which get the ids 1 to 3. Letter 1 is discarded below, leaving 2 and 3 open.
    for (int i = 0; i < 3; ++i) {
        pipeline::store::NewDeadLetter letter;
        letter.source = "orders";
        letter.machine_id = fmt::format("m{}", i);
        letter.node_id = "outlet";
        letter.error = "no such outlet";
        letter.value = json{{"password", "hunter2"}, {"n", i}};
        park(letter);
    }
    ASSERT_TRUE(letters().discard({"oli", "api"}, 1, std::string("dup")));
    Answer open = data("letters");
    ASSERT_EQ(open.status, 200) << open.body;
    EXPECT_EQ(open.body["total"], 2);
    // Without a status filter only open letters are listed, but the record still counts each
    // state: 2 open and 1 discarded.
    EXPECT_EQ(open.body["record"], (json{{"discarded", 1}, {"open", 2}, {"replayed", 0}, {"superseded", 0}}));
    EXPECT_EQ(open.body["rows"][0]["id"], 3);  // newest first
    Answer every = data("letters", {{"filters", {{"status", "all"}}}, {"page_size", 1000}});
    EXPECT_EQ(every.body["total"], 3);
    EXPECT_EQ(every.body["page_size"], 1000);
    Answer unknown = data("letters", {{"filters", {{"status", "gone"}}}});
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(unknown.body["error"], "unknown status 'gone' (open, replayed, discarded, superseded or all)");

    // The posting view's own refusal, with its status and text.
    Answer posting = data("posting");
    EXPECT_EQ(posting.status, 503);
    EXPECT_EQ(posting.body, (json{{"error", "release management is not initialised"}, {"ok", false}}));

    Answer printers = data("printers");
    // No registry exists yet at this point, so the source refuses. The bench in the block below
    // supplies one.
    EXPECT_EQ(printers.status, 503);
    EXPECT_EQ(printers.body["error"], "the printer registry is not running");
    {
        // Two printers on line L1 and one on L2. The bench lives in its own block, so it goes away
        // with the block.
        PrinterBench bench({zebra_printer("p1", 1, {{"line", "L1"}}), zebra_printer("p2", 2, {{"line", "L1"}}),
                            zebra_printer("p3", 3, {{"line", "L2"}})},
                           false);
        Answer line = data("printers", {{"filters", {{"line", "L1"}}}});
        ASSERT_EQ(line.status, 200) << line.body;
        EXPECT_EQ(line.body["total"], 2);
        // The counts follow the line filter: 2 of the 3 printers, both disconnected.
        EXPECT_EQ(line.body["record"], (json{{"connected", 0}, {"disconnected", 2}, {"total", 2}}));
        EXPECT_EQ(data("printers", {{"filters", {{"printer", "p3"}}}}).body["rows"][0]["id"], "p3");
        // Exactly "jobs" reads the job log; without one its page is empty.
        EXPECT_EQ(data("capital_jobs").body["total"], 3);
        // The filter names a real printer, so the empty page comes from the missing job log and
        // not from an unknown printer.
        Answer jobs = data("jobs", {{"filters", {{"printer", "p1"}}}});
        ASSERT_EQ(jobs.status, 200) << jobs.body;
        EXPECT_EQ(jobs.body["rows"], json::array());
    }
}

// Without the assurance engine only what needs no reading answers.
TEST_F(AppOperations, AssuranceFailureSorts) {
    struct Case {
        const char* source;
        int status;
        json error;
    };
    // The board needs the engine and gets 503. An unknown view is refused by its name before the
    // engine is asked for, hence 422. A recall with no lot has nothing to look up and answers 200.
    const Case cases[] = {
        {"board", 503, std::string(assurance::kAssuranceNotRunning)},
        {"odd_view", 422, "unknown assurance view 'Board' (board, jobs, recall, lots, report)"},
        {"recall", 200, nullptr},
    };
    for (const auto& c : cases) {
        // The line filter and the export flag are sent with each source to show that neither
        // changes which way it fails.
        Answer a = data(c.source, {{"filters", {{"line", "L1"}}}, {"export", true}});
        EXPECT_EQ(a.status, c.status) << c.source << a.body;
        if (c.status != 200) EXPECT_EQ(a.body["error"], c.error) << c.source;
    }
    Answer recall = data("recall");
    EXPECT_EQ(recall.body["rows"], json::array());
    // The hint sits in `record` here, whereas the report and case views put theirs in `meta`.
    EXPECT_EQ(recall.body["record"], (json{{"empty", "no lot selected"}}));
    EXPECT_EQ(recall.body["meta"], nullptr);
}

TEST_F(AppOperations, DeadLettersWithoutTheEngine) {
    {
        // The lock is exclusive because readers of the engine take it shared. The block must close
        // before the request is sent: a request that needs the engine would wait for this lock
        // while this thread waits for its reply.
        std::unique_lock lock(state_->lock);
        state_->engine.reset();
    }
    Answer a = data("letters");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body["error"], "the pipeline is not running");
}

TEST(AppDayRule, FormAndCalendar) {
    // The year 2024 is a leap year, so 29 February exists, while 2026-02-30 has the right form but
    // is no date. Spaces on either side are refused, not trimmed.
    const std::pair<const char*, bool> days[] = {
        {"2026-02-28", true}, {"2024-02-29", true},  {"2026-02-30", false}, {"2026-13-01", false},
        {"2026-1-05", false}, {" 2026-01-05", false}, {"2026-01-05 ", false}, {"20260105", false},
    };
    for (auto [day, ok] : days) EXPECT_EQ(routes::app_day_is_date(day), ok) << day;
}

TEST(AppDecimalId, SignsAndRange) {
    // 9223372036854775808 is one above the largest value and is refused. With a minus sign the
    // same digits are the smallest value and must be accepted, so the sign has to count before the
    // range is checked.
    const std::pair<const char*, std::optional<std::int64_t>> ids[] = {
        {"17", 17},          {"+4", 4},           {"-3", -3},       {" 17", std::nullopt}, {"17a", std::nullopt},
        {"+-4", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    };
    for (auto [text, id] : ids) EXPECT_EQ(routes::app_decimal_id(text), id) << text;
}

}  // namespace
}  // namespace kelm::api::testing
