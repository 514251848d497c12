// The printer tools over a real registry with the zebra driver against ZPL
// printer emulators on loopback and a real job log: the refusals the
// handlers make themselves, the import's format and dry-run rules, the
// upsert's id rule, a job through to the printer and the job log, and the
// registry's absence.
#include "api/mcp/printer_tools.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/mcp/tool_dispatch.hpp"
#include "api/mcp/tool_result_test_support.hpp"
#include "api/routes/routes_test_support.hpp"
#include "printer/drivers/drivers_test_support.hpp"

namespace kelm::api::mcp {
namespace {

using api::testing::PrinterBench;
using api::testing::zebra_printer;
using nlohmann::json;
using printer::drivers::testing::PeerEmulator;
using printer::drivers::testing::ZplPrinter;

json printer_refusal(int status, std::string message) {
    return json{{"ok", false}, {"error", std::move(message)}, {"http_status", status}};
}

std::string printer_args_refusal(std::string_view tool, std::string_view reason) {
    return "invalid arguments for `" + std::string(tool) + "`: " + std::string(reason) +
           ". See the tool's input schema.";
}

class PrinterTools : public ::testing::Test {
protected:
    ToolOutcome tool(std::string_view name, const json& arguments = json::object()) {
        ToolContext context;
        context.shared = std::make_shared<const ToolShared>(ToolShared{nullptr, blocking_.get_executor()});
        context.audit_note = std::make_shared<AuditCtx>();
        return api::testing::run_tool_call(name, arguments, context);
    }
    void start(const std::vector<printer::PrinterConfig>& configured) {
        bench_ = std::make_unique<PrinterBench>(configured);
    }
    std::size_t jobs_taken() {
        std::lock_guard lock(zpl_.mutex);
        return zpl_.jobs.size();
    }
    void TearDown() override {
        bench_.reset();
        blocking_.join();
    }

    boost::asio::thread_pool blocking_{2};
    ZplPrinter zpl_;
    PeerEmulator peer_{std::ref(zpl_)};
    std::unique_ptr<PrinterBench> bench_;
};

TEST_F(PrinterTools, EveryToolAnswers503WhileTheRegistryIsNotRunning) {
    const std::vector<std::pair<const char*, json>> calls = {
        {"list_printers", json::object()},
        {"get_printer", {{"id", "p1"}}},
        {"upsert_printer", {{"id", "p1"}, {"config", json::object()}}},
        {"remove_printer", {{"id", "p1"}}},
        {"import_printers", {{"content", "[]"}, {"format", "json"}}},
        {"printer_status", {{"id", "p1"}}},
        {"run_printer_job", {{"id", "p1"}, {"counter", "reset"}}},
        {"list_printer_lines", json::object()},
        {"printer_jobs", json::object()},
    };
    for (const auto& [name, arguments] : calls) {
        SCOPED_TRACE(name);
        const auto out = tool(name, arguments);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.value, printer_refusal(503, "printer registry is not running"));
    }
}

// Refused before any service is called: the printer takes nothing and the
// job log stays empty.
TEST_F(PrinterTools, RefusalsOfTheirOwnReachNoPrinter) {
    start({zebra_printer("z", peer_.port())});
    const json nothing = {{"error", "nothing to do: give `message`, `fields` and/or `counter`"}, {"ok", false}};
    struct Case {
        const char* tool;
        json arguments;
        json expected;
    };
    const std::vector<Case> cases = {
        {"run_printer_job", {{"id", "z"}}, nothing},
        {"run_printer_job", {{"id", "z"}, {"fields", json::object()}}, nothing},
        {"run_printer_job", {{"id", "z"}, {"message", nullptr}, {"counter", nullptr}}, nothing},
        {"run_printer_job",
         {{"id", "z"}, {"counter", 5}},
         {{"ok", false},
          {"error", printer_args_refusal("run_printer_job", "invalid type: integer `5`, expected a string")}}},
        {"run_printer_job",
         {{"id", "z"}, {"fields", {{"LOT", 42}}}},
         {{"ok", false},
          {"error", printer_args_refusal("run_printer_job", "invalid type: integer `42`, expected a string")}}},
        {"run_printer_job",
         {{"id", "z"}, {"fields", nullptr}},
         {{"ok", false}, {"error", printer_args_refusal("run_printer_job", "invalid type: null, expected a map")}}},
        {"import_printers",
         {{"content", "[]"}, {"dry_run", "false"}},
         {{"ok", false},
          {"error", printer_args_refusal("import_printers", "invalid type: string \"false\", expected a boolean")}}},
        {"printer_jobs",
         {{"limit", -1}},
         {{"ok", false},
          {"error", printer_args_refusal("printer_jobs", "invalid value: integer `-1`, expected usize")}}},
        {"upsert_printer",
         {{"id", "z"}},
         {{"ok", false}, {"error", printer_args_refusal("upsert_printer", "missing field `config`")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        const auto out = tool(c.tool, c.arguments);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.value, c.expected);
    }
    EXPECT_EQ(jobs_taken(), 0u);
    EXPECT_EQ(tool("printer_jobs").value.at("jobs"), json::array());
}

// A counter alone is something to do; the job reaches the printer with the
// driver's bytes and lands in the job log, newest first, paged by `before`.
TEST_F(PrinterTools, JobsReachThePrinterAndTheJobLog) {
    start({zebra_printer("z", peer_.port(), {{"line", "L1"}})});
    // The zebra driver refuses a counter: proof that the service was called.
    const auto counter = tool("run_printer_job", {{"id", "z"}, {"counter", "reset"}});
    EXPECT_EQ(counter.value.at("http_status"), 422) << counter.value.dump();
    EXPECT_EQ(counter.value.at("status"), "invalid");
    const auto job = tool("run_printer_job", {{"id", "z"}, {"message", "SHIPLBL"}, {"fields", {{"1", "SO-1001"}}}});
    ASSERT_FALSE(job.is_error) << job.value.dump();
    EXPECT_EQ(job.value.at("ok"), true);
    EXPECT_EQ(job.value.at("result").at("printer_id"), "z");
    EXPECT_TRUE(zpl_.wait_for_jobs(1));
    {
        std::lock_guard lock(zpl_.mutex);
        ASSERT_FALSE(zpl_.jobs.empty());
        EXPECT_EQ(zpl_.jobs.back(), "^XA^XFE:SHIPLBL.ZPL^FS^FN1^FDSO-1001^FS^PQ1^XZ");
    }

    const auto all = tool("printer_jobs");
    ASSERT_FALSE(all.is_error) << all.value.dump();
    const auto& rows = all.value.at("jobs");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].at("id"), job.value.at("result").at("log_id"));
    EXPECT_EQ(rows[0].at("message"), "SHIPLBL");
    const auto older = tool("printer_jobs", {{"printer", "z"}, {"before", rows[0].at("id")}});
    EXPECT_EQ(older.value.at("jobs"), json(std::vector<json>(rows.begin() + 1, rows.end())));

    const auto status = tool("printer_status", {{"id", "z"}});
    ASSERT_FALSE(status.is_error) << status.value.dump();
    EXPECT_EQ(status.value.at("status").at("state"), "ready");
    EXPECT_EQ(tool("list_printer_lines").value, (json{{"lines", {{{"line", "L1"}, {"printers", {"z"}}}}}}));
}

TEST_F(PrinterTools, UpsertTakesTheArgumentsIdAndRefusesAnotherOne) {
    start({});
    const json def = {{"transport", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", peer_.port()}}},
                      {"protocol", "zebra"}};
    json other = def;
    other["id"] = "b";
    EXPECT_EQ(tool("upsert_printer", {{"id", "a"}, {"config", other}}).value,
              printer_refusal(400, "body id 'b' does not match the path id 'a'"));
    const auto bad = tool("upsert_printer", {{"id", "a"}, {"config", nullptr}});
    EXPECT_EQ(bad.value.at("http_status"), 400);
    EXPECT_TRUE(bad.value.at("error").get<std::string>().starts_with("invalid printer config: ")) << bad.value;
    EXPECT_EQ(tool("get_printer", {{"id", "a"}}).value, printer_refusal(404, "no printer 'a'"));

    const auto stored = tool("upsert_printer", {{"id", "a"}, {"config", def}});
    ASSERT_FALSE(stored.is_error) << stored.value.dump();
    EXPECT_EQ(stored.value.at("ok"), true);
    EXPECT_FALSE(tool("get_printer", {{"id", "a"}}).is_error);
    const auto removed = tool("remove_printer", {{"id", "a"}});
    EXPECT_FALSE(removed.is_error) << removed.value.dump();
    EXPECT_EQ(tool("get_printer", {{"id", "a"}}).value, printer_refusal(404, "no printer 'a'"));
}

// Only the exact word "json" (any case) reads JSON, and only `dry_run`
// false applies.
TEST_F(PrinterTools, ImportChoosesItsReaderAndAppliesOnlyWhenAsked) {
    start({});
    const std::string port = std::to_string(peer_.port());
    const std::string as_json =
        R"([{"id":"j","transport":{"kind":"tcp","host":"127.0.0.1","port":)" + port + R"(},"protocol":"zebra"}])";
    const std::string as_yaml =
        "printers:\n  - id: y\n    transport: {kind: tcp, host: 127.0.0.1, port: " + port + "}\n    protocol: zebra\n";
    struct Case {
        json format;
        std::string content;
        bool json_read;
    };
    const std::vector<Case> cases = {
        {"Json", as_yaml, true}, {"JSON", as_yaml, true},   {"yaml ", as_yaml, false},
        {"xml", as_yaml, false}, {"jsonl", as_yaml, false}, {nullptr, as_yaml, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format.dump());
        const auto out = tool("import_printers", {{"content", c.content}, {"format", c.format}});
        if (c.json_read) {
            EXPECT_EQ(out.value.at("http_status"), 400);
            EXPECT_TRUE(out.value.at("error").get<std::string>().starts_with("invalid JSON: ")) << out.value;
        } else {
            EXPECT_EQ(out.value, (json{{"create", {"y"}}, {"update", json::array()}, {"errors", json::array()}}));
        }
    }
    for (const json& dry : {json(nullptr), json(true)}) {
        const auto planned = tool("import_printers", {{"content", as_json}, {"format", "json"}, {"dry_run", dry}});
        EXPECT_EQ(planned.value.at("create"), json{"j"});
    }
    EXPECT_EQ(tool("list_printers").value.at("printers"), json::array());

    const auto applied = tool("import_printers", {{"content", as_json}, {"format", "json"}, {"dry_run", false}});
    ASSERT_FALSE(applied.is_error) << applied.value.dump();
    EXPECT_EQ(applied.value.at("ok"), true);
    EXPECT_FALSE(tool("get_printer", {{"id", "j"}}).is_error);
}

// The page size goes to the job log as given: 100 without one, 1 for 0, at
// most 1000.
TEST_F(PrinterTools, JobPagesKeepTheirBounds) {
    start({});
    {
        auto held = bench_->job_log->hold();
        auto insert = held.prepare(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
            "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms, code, "
            "confirmation) SELECT '2026-10-30T08:00:00.000Z', 'p1', 'flow', '{}', 'ok', '', 1, 'C' || i, 'sent' FROM "
            "n");
        ASSERT_TRUE(insert.has_value());
        ASSERT_TRUE(insert->run().has_value());
    }
    const std::vector<std::pair<json, std::size_t>> cases = {
        {json::object(), 100}, {{{"limit", 0}}, 1}, {{{"limit", 5000}}, 1000}, {{{"before", 11}}, 10}};
    for (const auto& [arguments, rows] : cases) {
        SCOPED_TRACE(arguments.dump());
        const auto out = tool("printer_jobs", arguments);
        ASSERT_FALSE(out.is_error) << out.value.dump();
        EXPECT_EQ(out.value.at("jobs").size(), rows);
    }
}

}  // namespace
}  // namespace kelm::api::mcp
