// Reconciliation cases as start-up wires them, seen through the running
// service: ledger nodes post into `reconcile.db`, a reconcile node behind a
// schedule source stores its report and opens a case per exception, and
// `finance.cases.auto_clear: false` keeps that case open when a later run
// no longer lists it.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "db/connection.hpp"
#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::test_support::read_file;
using nlohmann::json;

class ReconcileCasesService : public kelm::startup::test_support::ServiceProcessTest {
protected:
    static int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }

    std::string ingest(const std::string& source, const std::string& id, const json& record) {
        return request("POST", fmt::format("/api/ingest/{}/{}", source, id), bearer(), record.dump());
    }

    // One text per row of `sql` on the service's own file, read beside it.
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

    static json body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
    }

    // A named token of `role`, made through the API with the stored token.
    std::string token_for(const std::string& name, const std::string& role) {
        const std::string made =
            request("POST", "/api/auth/tokens", bearer(), json{{"name", name}, {"role", role}}.dump());
        EXPECT_EQ(status_of(made), 201) << made;
        return fmt::format("Authorization: Bearer {}\r\n", body_of(made).value("token", ""));
    }
};

const json kReconcileFlow = json::parse(R"({"nodes":[
    {"id":"hub_in","type":"source","match":"pay:hub"},
    {"id":"bank_in","type":"source","match":"pay:bank"},
    {"id":"tick","type":"source","match":"schedule:recon","cron":"30 0 1 1 *"},
    {"id":"hub","type":"ledger","ledger":"pay","side":"hub","key":"${id}","amount":"amount","day":"${day}",
     "retention_days":3650},
    {"id":"bank","type":"ledger","ledger":"pay","side":"bank","key":"${id}","amount":"amount","day":"${day}",
     "retention_days":3650},
    {"id":"rec","type":"reconcile","name":"hub-vs-bank","left":{"ledger":"pay","side":"hub"},
     "right":{"ledger":"pay","side":"bank"}}],
  "edges":[{"id":"e1","from":"hub_in","to":"hub"},{"id":"e2","from":"bank_in","to":"bank"},
           {"id":"e3","from":"tick","to":"rec"}]})");

// The cases API on the store start-up installed: a viewer reads the case the
// run opened, only an operator acts on it, and the actor is the token's name.
TEST_F(ReconcileCasesService, TheCasesApiWorksTheCasesARunOpened) {
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    // Beside the reconciliation, an order of the case's key fails for good
    // (no such outlet) and stays as a dead letter.
    json flow = kReconcileFlow;
    flow["nodes"].push_back({{"id", "orders_in"}, {"type", "source"}, {"match", "orders:A-1"}});
    flow["nodes"].push_back(
        {{"id", "outlet"}, {"type", "lookup"}, {"table", "outlets"}, {"key", "${id}"}, {"set", {{"outlet", "name"}}}});
    flow["edges"].push_back({{"id", "e4"}, {"from", "orders_in"}, {"to", "outlet"}});
    const std::string deployed = request("PUT", "/api/flow", bearer(), json{{"flow", flow}}.dump());
    ASSERT_EQ(status_of(deployed), 200) << deployed;
    ingest("orders", "A-1", {{"id", "A-1"}});
    const json payment{{"id", "A-1"}, {"amount", 12.5}, {"day", "2026-03-30"}};
    ASSERT_EQ(status_of(ingest("pay", "hub", payment)), 200);
    ASSERT_EQ(status_of(ingest("schedule", "recon", {{"_schedule", {{"previous_date", "2026-03-30"}}}})), 200);

    const std::string viewer = token_for("watcher", "viewer");
    const std::string ops = token_for("ops-bot", "operator");
    const std::string listed = request("GET", "/api/cases", viewer);
    ASSERT_EQ(status_of(listed), 200) << listed;
    const json page = body_of(listed);
    ASSERT_EQ(page["total"], 1) << page;
    EXPECT_EQ(page["items"][0]["ledger"], "hub-vs-bank");
    EXPECT_EQ(page["items"][0]["key"], "A-1");
    const std::string path = fmt::format("/api/cases/{}", page["items"][0]["id"].get<std::int64_t>());

    EXPECT_EQ(status_of(request("POST", path + "/comment", viewer, R"({"text":"mine"})")), 403);
    const std::string commented =
        request("POST", path + "/comment", ops, R"({"text":"bank is late","actor":"mallory","by":"mallory"})");
    ASSERT_EQ(status_of(commented), 200) << commented;
    EXPECT_EQ(body_of(commented)["case"]["comments"], 1);
    const std::string moved = request("POST", path + "/status", ops, R"({"status":"investigating"})");
    EXPECT_EQ(body_of(moved)["case"]["assignee"], "ops-bot");

    const json detail = body_of(request("GET", path, viewer));
    EXPECT_EQ(detail["comments"][0]["actor"], "ops-bot");
    EXPECT_EQ(detail["ledger_rows"].size(), 2u);
    EXPECT_EQ(detail["ledger_rows"][0]["entries"].size(), 1u);
    EXPECT_EQ(rows("SELECT actor || ' ' || action FROM recon_case_events ORDER BY id"),
              (std::vector<std::string>{"system created", "ops-bot comment", "ops-bot status"}));
    const json summary = body_of(request("GET", "/api/cases/summary", viewer));
    EXPECT_EQ(summary["active"], 1);

    // The failed order is suggested once its letter is stored.
    json suggested;
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        suggested = body_of(request("GET", path, viewer))["suggested_dead_letters"];
        if (!suggested.empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(suggested.size(), 1u) << read_file(dir / "stderr");
    EXPECT_EQ(suggested[0]["status"], "open");
    EXPECT_EQ(suggested[0]["node_id"], "outlet");
}

TEST_F(ReconcileCasesService, ARunOpensCasesAndTheSettingKeepsThemOpen) {
    start({write_config("\nfinance:\n  cases:\n    auto_clear: false\n").string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");

    const json flow = json::parse(R"({"nodes":[
        {"id":"hub_in","type":"source","match":"pay:hub"},
        {"id":"bank_in","type":"source","match":"pay:bank"},
        {"id":"tick","type":"source","match":"schedule:recon","cron":"30 0 1 1 *"},
        {"id":"hub","type":"ledger","ledger":"pay","side":"hub","key":"${id}","amount":"amount","day":"${day}",
         "retention_days":3650},
        {"id":"bank","type":"ledger","ledger":"pay","side":"bank","key":"${id}","amount":"amount","day":"${day}",
         "retention_days":3650},
        {"id":"rec","type":"reconcile","name":"hub-vs-bank","left":{"ledger":"pay","side":"hub"},
         "right":{"ledger":"pay","side":"bank"}}],
      "edges":[{"id":"e1","from":"hub_in","to":"hub"},{"id":"e2","from":"bank_in","to":"bank"},
               {"id":"e3","from":"tick","to":"rec"}]})");
    const std::string deployed = request("PUT", "/api/flow", bearer(), json{{"flow", flow}}.dump());
    ASSERT_EQ(status_of(deployed), 200) << deployed;

    // The tick record of the schedule source, for a day of its own.
    const json tick{{"_schedule", {{"previous_date", "2026-03-30"}}}};
    const json payment{{"id", "A-1"}, {"amount", 12.5}, {"day", "2026-03-30"}};
    ASSERT_EQ(status_of(ingest("pay", "hub", payment)), 200);
    const std::string first = ingest("schedule", "recon", tick);
    ASSERT_EQ(status_of(first), 200) << first;
    EXPECT_EQ(rows("SELECT id || ' ' || ok || ' ' || missing_right FROM reconcile_reports"),
              std::vector<std::string>{"1 0 1"});
    EXPECT_EQ(
        rows("SELECT kind || ' ' || key || ' ' || status || ' ' || amount_micro || ' ' || report_id || ' ' || "
             "sides_json FROM recon_cases"),
        std::vector<std::string>{R"(missing_right A-1 open 12500000 1 [{"ledger":"pay","side":"hub","label":"hub"},)"
                                 R"({"ledger":"pay","side":"bank","label":"bank"}])"});
    EXPECT_EQ(rows("SELECT actor || ' ' || action FROM recon_case_events"), std::vector<std::string>{"system created"});

    // The bank books it: the re-run is clean, and the case stays open.
    ASSERT_EQ(status_of(ingest("pay", "bank", payment)), 200);
    ASSERT_EQ(status_of(ingest("schedule", "recon", tick)), 200);
    EXPECT_EQ(rows("SELECT id || ' ' || ok FROM reconcile_reports ORDER BY id"),
              (std::vector<std::string>{"1 0", "2 1"}));
    EXPECT_EQ(rows("SELECT status || ' ' || seen FROM recon_cases"), std::vector<std::string>{"open 1"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM recon_case_events"), std::vector<std::string>{"1"});

    // Opening cases from the clean report reads the installed setting too:
    // nothing is cleared, and the first report's case is refreshed.
    const std::string ops = token_for("ops-bot", "operator");
    const json clean = body_of(request("POST", "/api/cases/from-report/2", ops));
    EXPECT_EQ(clean, (json{{"cleared", 0}, {"created", 0}, {"ok", true}, {"refreshed", 0}, {"reopened", 0},
                           {"report_id", 2}}));
    EXPECT_EQ(body_of(request("POST", "/api/cases/from-report/1", ops))["refreshed"], 1);
    EXPECT_EQ(status_of(request("POST", "/api/cases/from-report/9", ops)), 404);

    // The reconcile API and the case download over the same file.
    const std::string viewer = token_for("watcher", "viewer");
    const json reports = body_of(request("GET", "/api/reconcile/reports?ok=false", viewer));
    EXPECT_EQ(reports["total"], 1) << reports;
    EXPECT_EQ(reports["items"][0]["exceptions"], 1);
    const std::string csv = request("GET", "/api/reconcile/reports/1/csv", viewer);
    EXPECT_NE(csv.find("filename=\"reconcile-hub-vs-bank-2026-03-30-1.csv\""), std::string::npos) << csv;
    EXPECT_NE(csv.find("\r\n\r\nkind,key,hub_amount,bank_amount,difference\r\nmissing_right,A-1,12.5,,\r\n"),
              std::string::npos)
        << csv;
    const json tally = body_of(request("GET", "/api/reconcile/ledger?day=2026-03-30", viewer));
    EXPECT_EQ(tally["count"], 2) << tally;
    const std::string cases_csv = request("GET", "/api/cases/csv", viewer);
    EXPECT_EQ(status_of(cases_csv), 200) << cases_csv;
    EXPECT_NE(cases_csv.find(",hub-vs-bank,2026-03-30,missing_right,A-1,open,,,12.5,,,12.5,"), std::string::npos)
        << cases_csv;
    EXPECT_EQ(body_of(request("GET", "/api/cases/digest", viewer))["open"], true);
}

// The approvals worker runs the daily digest step on the store start-up
// opened: with a time already past, the first tick marks today (UTC).
TEST_F(ReconcileCasesService, TheWorkerRunsTheDailyDigestStep) {
    start({write_config("\nfinance:\n  approvals:\n    sweep_secs: 1\n  cases:\n    digest:\n      time: \"00:00\"\n")
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    std::vector<std::string> marker;
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        marker = rows("SELECT v FROM recon_meta WHERE k = 'case_digest_day'");
        if (!marker.empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    const std::string today = kelm::core::format_rfc3339_seconds(kelm::core::Instant::now()).substr(0, 10);
    // A run across midnight marks the day it started on.
    ASSERT_EQ(marker.size(), 1u) << read_file(dir / "stderr");
    EXPECT_TRUE(marker[0] == today || marker[0] < today) << marker[0];
}

}  // namespace
