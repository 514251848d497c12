// A finance app over the operations services of the built service: the
// reconcile run's report and case, a failed order's dead letter and a parked
// approval read through the app's sources; the case worked and the approval
// decided through its actions, with the history the REST routes leave and
// the parked record handed back to the flow once.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::test_support::read_file;
using nlohmann::json;

const json kFinanceFlow = json::parse(R"({"nodes":[
    {"id":"hub_in","type":"source","match":"pay:hub"},
    {"id":"tick","type":"source","match":"schedule:recon","cron":"30 0 1 1 *"},
    {"id":"hub","type":"ledger","ledger":"pay","side":"hub","key":"${id}","amount":"amount","day":"${day}",
     "retention_days":3650},
    {"id":"rec","type":"reconcile","name":"hub-vs-bank","left":{"ledger":"pay","side":"hub"},
     "right":{"ledger":"pay","side":"bank"}},
    {"id":"orders_in","type":"source","match":"orders:A-1"},
    {"id":"outlet","type":"lookup","table":"outlets","key":"${id}","set":{"outlet":"name"}},
    {"id":"pay_in","type":"source","match":"payouts:web"},
    {"id":"gate","type":"approve","title":"Pay ${order}","key":"${order}","role":"editor","amount":"total"},
    {"id":"booked","type":"ledger","ledger":"approved","side":"app","key":"${order}","amount":"total",
     "day":"${day}","retention_days":3650}],
  "edges":[{"id":"e1","from":"hub_in","to":"hub"},{"id":"e2","from":"tick","to":"rec"},
           {"id":"e3","from":"orders_in","to":"outlet"},{"id":"e4","from":"pay_in","to":"gate"},
           {"id":"e5","from":"gate","to":"booked"}]})");

const char* const kFinanceApp = R"({"id": "finx", "title": "Finance exceptions",
  "sources": {"reports": {"type": "reconcile"},
              "exceptions": {"type": "cases", "roles": ["operator"]},
              "inbox": {"type": "approvals", "roles": ["operator"]},
              "letters": {"type": "dead_letters"},
              "posting": {"type": "posting"}},
  "actions": {"assign": {"type": "case", "op": "assign"},
              "comment": {"type": "case", "op": "comment"},
              "close": {"type": "case", "op": "status", "status": "resolved", "resolution": "matched"},
              "decide": {"type": "approval", "decision": "${input.decision}", "success": "Decided."}},
  "pages": [{"id": "workbench", "title": "Workbench", "roles": ["operator"], "components": [
              {"id": "cases", "type": "table", "source": "exceptions", "columns": [{"field": "key", "label": "Key"}]}]},
            {"id": "approvals", "title": "Approvals", "roles": ["operator"], "components": [
              {"id": "inbox", "type": "table", "source": "inbox", "columns": [{"field": "title", "label": "Title"}]}]}]})";

class AppsOperationsService : public kelm::startup::test_support::ServiceProcessTest {
protected:
    static int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
    static json body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
    }
    std::string token_for(const std::string& name, const std::string& role) {
        const std::string made =
            request("POST", "/api/auth/tokens", bearer(), json{{"name", name}, {"role", role}}.dump());
        EXPECT_EQ(status_of(made), 201) << made;
        return fmt::format("Authorization: Bearer {}\r\n", body_of(made).value("token", ""));
    }
    std::string ingest(const std::string& source, const std::string& id, const json& record) {
        return request("POST", fmt::format("/api/ingest/{}/{}", source, id), bearer(), record.dump());
    }
    std::string data(const std::string& source, const std::string& token, const json& body = json::object()) {
        return request("POST", "/api/apps/finx/data/" + source, token, body.dump());
    }
    std::string act(const std::string& action, const std::string& token, const json& input) {
        return request("POST", "/api/apps/finx/actions/" + action, token, json{{"input", input}}.dump());
    }
    std::vector<std::string> rows(const std::string& sql) {
        auto db = kelm::db::Connection::open((dir / "data" / "reconcile.db").string());
        EXPECT_TRUE(db) << db.error().chain();
        if (!db) return {};
        auto held = (*db)->lock().value();
        auto s = held.prepare(sql);
        EXPECT_TRUE(s) << s.error().chain();
        std::vector<std::string> out;
        while (s && s->step().value_or(false)) out.push_back(s->text(0));
        return out;
    }
};

TEST_F(AppsOperationsService, AFinanceAppWorksCasesAndApprovals) {
    start({write_config("\nfinance:\n  approvals:\n    sweep_secs: 1\n").string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string deployed = request("PUT", "/api/flow", bearer(), json{{"flow", kFinanceFlow}}.dump());
    ASSERT_EQ(status_of(deployed), 200) << deployed;

    ingest("orders", "A-1", {{"id", "A-1"}});
    ASSERT_EQ(status_of(ingest("pay", "hub", {{"id", "A-1"}, {"amount", 12.5}, {"day", "2026-03-30"}})), 200);
    ASSERT_EQ(status_of(ingest("schedule", "recon", {{"_schedule", {{"previous_date", "2026-03-30"}}}})), 200);
    ASSERT_EQ(status_of(ingest("payouts", "web", {{"order", "P-7"}, {"total", 40}, {"day", "2026-03-30"}})), 200);

    const std::string saved = request("PUT", "/api/apps/finx", bearer(), kFinanceApp);
    ASSERT_EQ(status_of(saved), 200) << saved;
    ASSERT_EQ(status_of(request("POST", "/api/apps/finx/publish", bearer(), "{}")), 200);
    const std::string viewer = token_for("watcher", "viewer");
    const std::string ops = token_for("ops-bot", "operator");
    const std::string editor = token_for("fin-lead", "editor");

    const std::string reports = data("reports", viewer);
    ASSERT_EQ(status_of(reports), 200) << reports;
    EXPECT_EQ(body_of(reports)["total"], 1);
    EXPECT_EQ(body_of(reports)["record"], (json{{"total", 1}, {"with_exceptions", 1}}));
    EXPECT_EQ(body_of(reports)["rows"][0]["name"], "hub-vs-bank");

    // The workbench and approvals pages' sources: an operator's, never a viewer's.
    for (const char* source : {"exceptions", "inbox"}) {
        EXPECT_EQ(status_of(data(source, viewer)), 403) << source;
        EXPECT_EQ(status_of(data(source, ops)), 200) << source;
    }
    const json cases = body_of(data("exceptions", ops));
    ASSERT_EQ(cases["total"], 1) << cases;
    EXPECT_EQ(cases["rows"][0]["key"], "A-1");
    const auto case_id = cases["rows"][0]["id"].get<std::int64_t>();

    // The failed order's letter, once the engine has stored it.
    std::string listed;
    do {
        listed = data("letters", ops);
        std::this_thread::yield();
    } while (status_of(listed) == 200 && body_of(listed).value("total", 0) == 0);
    const json letters = body_of(listed);
    ASSERT_EQ(letters["total"], 1) << listed;
    EXPECT_EQ(letters["rows"][0]["node_id"], "outlet");
    EXPECT_EQ(letters["record"]["open"], 1);

    EXPECT_EQ(status_of(act("comment", viewer, {{"id", case_id}, {"text", "x"}})), 403);
    for (const auto& [action, input] :
         {std::pair{"assign", json{{"id", case_id}, {"assignee", "ops-bot"}}},
          std::pair{"comment", json{{"id", std::to_string(case_id)}, {"text", "bank is late"}}},
          std::pair{"close", json{{"id", case_id}}}}) {
        const std::string done = act(action, ops, input);
        ASSERT_EQ(status_of(done), 200) << action << done;
        EXPECT_EQ(body_of(done)["id"], std::to_string(case_id));
    }
    EXPECT_EQ(rows("SELECT actor || ' ' || action FROM recon_case_events ORDER BY id"),
              (std::vector<std::string>{"system created", "ops-bot assigned", "ops-bot comment", "ops-bot status"}));
    EXPECT_EQ(rows("SELECT status FROM recon_cases"), (std::vector<std::string>{"resolved"}));

    const json inbox = body_of(data("inbox", ops));
    ASSERT_EQ(inbox["total"], 1) << inbox;
    const auto approval = inbox["rows"][0]["id"].get<std::int64_t>();
    EXPECT_EQ(inbox["rows"][0]["can_decide"], false);
    const std::string refused = act("decide", ops, {{"id", approval}, {"decision", "approved"}});
    EXPECT_EQ(status_of(refused), 403) << refused;
    const std::string decided = act("decide", editor, {{"id", approval}, {"decision", "approved"}});
    ASSERT_EQ(status_of(decided), 200) << decided;
    EXPECT_EQ(body_of(decided)["message"], "Decided.");
    EXPECT_EQ(body_of(decided)["record"]["decided_by"], "fin-lead");

    json after;
    do {
        after = body_of(request("GET", fmt::format("/api/approvals/{}", approval), viewer));
        std::this_thread::yield();
    } while (after.value("resume", "") == "queued" || after.value("resume", "") == "running");
    EXPECT_EQ(after["resume"], "done") << after.dump();
    EXPECT_EQ(after["resume_attempts"], 1);
    // Booked once: a second hand-back would count the entry up.
    EXPECT_EQ(rows("SELECT seen FROM ledger_entries WHERE ledger = 'approved'"), (std::vector<std::string>{"1"}));

    const json posting = body_of(data("posting", viewer, {{"page", 4}, {"page_size", 1}}));
    EXPECT_EQ(posting["rows"], posting["record"]["nodes"]) << posting;

    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(60s), 0) << read_file(dir / "stderr");
}

}  // namespace
