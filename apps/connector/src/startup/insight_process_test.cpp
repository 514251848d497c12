// The insight store as start-up wires it, seen through the running
// service: /metrics answers whether or not a store exists, a run of the
// deployed flow shows on /metrics under the flow's current name, and the
// shutdown writes what was recorded into insight.db.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.hpp"
#include "printer/drivers/drivers_test_support.hpp"
#include "startup/startup_test_support.hpp"
#include "test_support/scripted_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::test_support::read_file;
using nlohmann::json;

// Answers stay raw HTTP text here, status line first, so the tests check the status by prefix and
// cut the body out with `body_of`. Tests on `insight.db` read it only after the service has
// exited.
class InsightService : public kelm::startup::test_support::ServiceProcessTest {
protected:
    // The head ends at the first blank line, and the 4 skips its two CRLF pairs. An answer without
    // that separator gives the same empty string as an answer without a body, so a test expecting
    // an empty body checks the status line as well.
    std::string body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : answer.substr(at + 4);
    }
    // The flow id is fixed and only the name varies, so a second call renames the same flow
    // instead of adding one. A failed ASSERT_TRUE returns from this helper alone; the calling test
    // runs on.
    void deploy(const std::string& flow_name) {
        // In these initialisers a list of string-keyed pairs becomes a JSON object, and the extra
        // pair of braces around it makes the array: `flows` is an array holding one object.
        const json flow = {{"flows", {{{"id", "orders"}, {"name", flow_name}}}},
                           {"nodes", {{{"id", "src"}, {"type", "source"}, {"match", "erp:labels"}, {"flow", "orders"}}}},
                           {"edges", json::array()}};
        const std::string deployed = request("PUT", "/api/flow", bearer(), json{{"flow", flow}}.dump());
        ASSERT_TRUE(deployed.starts_with("HTTP/1.1 200")) << deployed;
    }
    // Polls /metrics until its body holds `line`.
    bool metrics_show(const std::string& line) {
        // 500 rounds with a 20 ms pause give at least 10 s before the answer is false. Callers end
        // `line` with a newline, so that ` 1\n` cannot match a counter standing at 12.
        for (int i = 0; i < 500; ++i) {
            if (body_of(get("/metrics", bearer())).find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

// With `sla.enabled` false, `start_insight_store` returns before it opens anything, while the
// metrics switch stays on. The endpoint must then still answer 200 with its content type and
// nothing in the body.
TEST_F(InsightService, MetricsWithoutAStoreAnswerEmpty) {
    start({write_config("\ninsight:\n  metrics:\n    enabled: true\n  sla:\n    enabled: false\n").string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string answer = get("/metrics", bearer());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("text/plain; version=0.0.4"), std::string::npos) << answer;
    EXPECT_EQ(body_of(answer), "");
    // Opening the store would have created the file, so its absence shows that the switch was
    // honoured before the open.
    EXPECT_FALSE(fs::exists(dir / "data" / "insight.db"));
}

TEST_F(InsightService, AnInsightDbThatDoesNotOpenLeavesTheServiceWithoutAStore) {
    fs::create_directories(dir / "data" / "insight.db");  // a folder where the file belongs
    // `insight.sla` is left out and has to be on by default for this test: switched off, the store
    // would not be opened and no warning would be logged.
    start({write_config("\ninsight:\n  metrics:\n    enabled: true\n").string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string log = read_file(dir / "stdout");
    // The text between the two searched pieces is the store's own error, so only the fixed wording
    // before and after it is compared.
    EXPECT_NE(log.find("insight.db unavailable (cannot open "), std::string::npos) << log;
    EXPECT_NE(log.find("): the SLA dashboard and monthly report are off"), std::string::npos) << log;
    const std::string answer = get("/metrics", bearer());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_EQ(body_of(answer), "");
}

// Follows one run from the ingest through the totals into the database, with a rename in between.
TEST_F(InsightService, RunsShowUnderTheFlowsNameAndReachInsightDbAtShutdown) {
    start({write_config("\ninsight:\n  metrics:\n    enabled: true\n").string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    deploy("Orders");
    const std::string ingested = request("POST", "/api/ingest/erp/labels", bearer(), R"({"qty":1})");
    ASSERT_TRUE(ingested.starts_with("HTTP/1.1 200")) << ingested;
    EXPECT_TRUE(metrics_show("kelm_loom_runs_total{flow=\"orders\",name=\"Orders\"} 1\n"))
        << body_of(get("/metrics", bearer()));

    // Totals are kept by flow id and the name is joined from the route table at each snapshot.
    // After the rename the count is therefore still 1 under the new name, not a new series
    // starting at 0.
    deploy("Order intake");
    EXPECT_TRUE(metrics_show("kelm_loom_runs_total{flow=\"orders\",name=\"Order intake\"} 1\n"))
        << body_of(get("/metrics", bearer()));

    ::kill(pid, SIGTERM);
    // The database is read only once the process is gone, since the last maintenance writes to it
    // on the way out.
    ASSERT_EQ(wait_exit(60s), 0) << read_file(dir / "stdout");
    kelm::db::testing::SideDb side((dir / "data" / "insight.db").string());
    // The single run appears in two rows, one for each `res` value, both with one request. The key
    // is the id `orders`, so the rename did not split the rows; `ORDER BY res` puts `h` before
    // `m`.
    EXPECT_EQ(side.column("SELECT res || ':' || scope || ':' || key || ':' || requests FROM bucket ORDER BY res"),
              (std::vector<std::string>{"h:flow:orders:1", "m:flow:orders:1"}));
}

// A flow whose runs all fail against a 99 % target: the evaluation opens
// the incident and /metrics shows its gauge.
TEST_F(InsightService, AFlowOutOfItsTargetShowsOnTheBreachGauge) {
    // Short intervals bring the flush and the evaluation within the time the test is ready to
    // wait.
    start({write_config("\ninsight:\n  metrics:\n    enabled: true\n  sla:\n    flush_secs: 1\n    evaluate_secs: 5\n")
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    // `min_requests` of 1 lets a single run count against the target: 0 of 1 succeeded, which is
    // the 0.00 % in the alert text.
    const json flow = {
        {"flows", {{{"id", "orders"}, {"name", "Orders"}, {"sla", {{"success_rate", 99}, {"min_requests", 1}}}}}},
        {"nodes",
         {{{"id", "src"}, {"type", "source"}, {"match", "erp:labels"}},
          {{"id", "keep"}, {"type", "sink"}, {"sink", "hub"}}}},
        {"edges", {{{"id", "e1"}, {"from", "src"}, {"to", "keep"}}}}};
    const std::string deployed = request("PUT", "/api/flow", bearer(), json{{"flow", flow}}.dump());
    ASSERT_TRUE(deployed.starts_with("HTTP/1.1 200")) << deployed;
    // Not a machine record: the hub sink refuses it and the run fails.
    const std::string ingested = request("POST", "/api/ingest/erp/labels", bearer(), R"({"qty":1})");
    ASSERT_TRUE(ingested.starts_with("HTTP/1.1 422")) << ingested;
    // Each round polls for at least 10 s, so three rounds span several 5 s evaluations; the first
    // hit ends the loop.
    bool shown = false;
    for (int i = 0; i < 3 && !shown; ++i)  // the next evaluation comes within 5 s
        shown = metrics_show("kelm_loom_sla_breach{flow=\"orders\",metric=\"success_rate\"} 1\n");
    EXPECT_TRUE(shown) << body_of(get("/metrics", bearer()));
    // The alert is raised after the gauge is set, on the alert task: waited for.
    EXPECT_TRUE(wait_for_output("SLA breach: Orders: success rate 0.00 % is below the 99.00 % target", 30s))
        << read_file(dir / "stdout");
}

// An http node calling a loopback server, a printer node printing on an
// emulated printer and a sink node: each call counts for its system, the
// http one named by the URL's host alone (its query carries a token).
TEST_F(InsightService, CallsCountForTheSystemsTheyReach) {
    // Both peers have to be up before the configuration and the flow are written, because their
    // port numbers go into them.
    kelm::test_support::ScriptedHttpServer erp(
        [](const std::string&) { return kelm::test_support::ScriptedReply{}; });
    ASSERT_TRUE(erp.bound());
    kelm::printer::drivers::testing::ZplPrinter zpl;
    // `std::ref` passes the printer itself instead of a copy, so the jobs inspected at the end are
    // the ones the emulator received.
    kelm::printer::drivers::testing::PeerEmulator peer(std::ref(zpl));
    const fs::path config = write_config(fmt::format("\ninsight:\n  metrics:\n    enabled: true\n"
                                                     "printers:\n"
                                                     "  - id: z1\n"
                                                     "    protocol: zebra\n"
                                                     "    transport: {{kind: tcp, host: 127.0.0.1, port: {}}}\n",
                                                     peer.port()));
    std::string text = read_file(config);
    // The allowlist belongs inside the `transform` section the configuration already has, so it is
    // inserted, not appended. `transform:\n` is 11 characters long, which places the new lines
    // directly below the key.
    const auto at = text.find("transform:\n");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 11, "  executor:\n    http_host_allowlist: [\"127.0.0.1\"]\n");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // service reads it.
    std::ofstream(config) << text;
    start({config.string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");

    const std::string url = fmt::format("http://127.0.0.1:{}/orders?token=t0p-s3cret", erp.port());
    // The nodes form one chain, src, call, print, keep, so a single ingest reaches all three
    // systems in turn.
    const json flow = {
        {"flows", {{{"id", "orders"}, {"name", "Orders"}}}},
        {"nodes",
         {{{"id", "src"}, {"type", "source"}, {"match", "erp:labels"}},
          {{"id", "call"}, {"type", "http"}, {"method", "POST"}, {"url", url}},
          {{"id", "print"}, {"type", "printer"}, {"printer", "z1"}, {"message", "SHIPLBL"}, {"fields", {{"1", "SO-1"}}}},
          {{"id", "keep"}, {"type", "sink"}, {"sink", "hub"}}}},
        {"edges",
         {{{"id", "e1"}, {"from", "src"}, {"to", "call"}},
          {{"id", "e2"}, {"from", "call"}, {"to", "print"}},
          {{"id", "e3"}, {"from", "print"}, {"to", "keep"}}}}};
    const std::string deployed = request("PUT", "/api/flow", bearer(), json{{"flow", flow}}.dump());
    ASSERT_TRUE(deployed.starts_with("HTTP/1.1 200")) << deployed;
    // The http node's answer is no machine record, so the sink refuses it:
    // a failed call counts too.
    const std::string ingested = request("POST", "/api/ingest/erp/labels", bearer(), R"({"qty":1})");
    ASSERT_TRUE(ingested.starts_with("HTTP/1.1 422")) << ingested;
    EXPECT_TRUE(metrics_show("kelm_loom_system_call_errors_total{system=\"hub\",kind=\"sink\"} 1\n"))
        << body_of(get("/metrics", bearer()));
    // The run failed at the sink, yet the http system shows 0 errors: a failure is charged to the
    // system that refused, not to those called before it.
    EXPECT_TRUE(metrics_show("kelm_loom_system_call_errors_total{system=\"127.0.0.1\",kind=\"http\"} 0\n"))
        << body_of(get("/metrics", bearer()));
    EXPECT_TRUE(metrics_show("kelm_loom_system_calls_total{system=\"127.0.0.1\",kind=\"http\"} 1\n"))
        << body_of(get("/metrics", bearer()));
    EXPECT_TRUE(metrics_show("kelm_loom_system_calls_total{system=\"hub\",kind=\"sink\"} 1\n"))
        << body_of(get("/metrics", bearer()));
    EXPECT_TRUE(metrics_show("kelm_loom_system_calls_total{system=\"z1\",kind=\"printer\"} 1\n"))
        << body_of(get("/metrics", bearer()));
    EXPECT_EQ(erp.requests().size(), 1u);
    EXPECT_TRUE(zpl.wait_for_jobs(1));
    {
        // The wait above proves that a first job came; the size, read under the printer's mutex,
        // shows there is no second one.
        std::lock_guard lock(zpl.mutex);
        EXPECT_EQ(zpl.jobs.size(), 1u);
    }

    ::kill(pid, SIGTERM);
    ASSERT_EQ(wait_exit(60s), 0) << read_file(dir / "stdout");
    kelm::db::testing::SideDb side((dir / "data" / "insight.db").string());
    // Restricting `res` to `m` leaves one row for each system. The http key is the bare host,
    // without port, path or query.
    EXPECT_EQ(side.column("SELECT key || ':' || kind FROM bucket WHERE res = 'm' AND scope = 'system' ORDER BY key"),
              (std::vector<std::string>{"127.0.0.1:http", "hub:sink", "z1:printer"}));
    // Searches the keys of all rows, whatever their `res` or scope, so the URL's query must not
    // have reached any of them.
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM bucket WHERE key LIKE '%s3cret%'"), 0);
}

}  // namespace
