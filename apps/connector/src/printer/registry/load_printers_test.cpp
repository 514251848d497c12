/*
 * Checks start-up against real files in a temporary directory: the merge of configured and
 * run-time printers, the closing of downtimes, publication and the first prune. QuietDriver stands
 * in for the device families, so no test needs a printer. The tests that start printers or publish
 * a registry release it before they run the io_context to its end, because run() returns only when
 * no work is left.
 */
#include "printer/registry/load_printers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/log_capture_test_support.hpp"
#include "db/db_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::printer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A driver that accepts each job and never touches the link. Its confirm level, sent, is the value
// the snapshot test looks for.
class QuietDriver : public driver::PrinterDriver {
public:
    std::string_view name() const override { return "quiet"; }
    PrinterResult<void> check_job(const driver::JobPlan&) const override { return {}; }
    bool resends_all_fields() const override { return false; }
    driver::ConfirmLevel confirm_level() const override { return driver::ConfirmLevel::sent; }
    asio::awaitable<PrinterResult<driver::StepNotes>> print(link::PrinterLink&, const driver::JobPlan&,
                                                            driver::PrintProgress&) const override {
        co_return driver::StepNotes{};
    }
    asio::awaitable<PrinterResult<nlohmann::json>> status(link::PrinterLink&) const override {
        co_return nlohmann::json::object();
    }
};

// Builds a small valid tsc printer. The extra text is pasted in before the closing brace, so it
// must start with a comma, as in ,"line":"x".
PrinterConfig config_of(const std::string& id, const std::string& extra = "") {
    return PrinterConfig::from_json_text(
               R"({"id":")" + id + R"(","protocol":"tsc","transport":{"kind":"tcp","host":"h","port":1})" + extra + "}")
        .value();
}

// Covers each way the two sets can meet: a is in both, b only configured, x only stored, c is
// configured but marked as removed, and z is a marker for an id nobody configured. h is there to
// be refused.
TEST(LoadPrinters, TheRunTimeSetLaysOverTheConfiguredPrinters) {
    secrets::testing::TempDir dir;
    const auto path = dir / "printers.runtime.json";
    RuntimePrinters stored;
    stored["a"] = config_of("a", R"(,"line":"from-api")");
    stored["x"] = config_of("x");
    stored["c"] = std::nullopt;
    stored["z"] = std::nullopt;
    ASSERT_TRUE(save_runtime_printers(path, stored).has_value());

    // The text of h reads without error, and the factory below accepts each printer, so its
    // refusal can only come from validate_printer_config inside start_printer_worker.
    std::vector<PrinterConfig> configured = {
        config_of("b"), config_of("a", R"(,"line":"from-file")"), config_of("c"),
        PrinterConfig::from_json_text(
            R"({"id":"h","protocol":"hitachi","count_block":9,"transport":{"kind":"tcp","host":"h","port":1}})")
            .value()};
    asio::io_context io;
    asio::thread_pool pool(1);
    DriverFactory drivers = [](const PrinterConfig&) -> Result<std::shared_ptr<const driver::PrinterDriver>> {
        return std::make_shared<QuietDriver>();
    };
    core::test_support::LogCapture log("kelm_loom::printer::registry");
    auto registry = load_printer_registry(configured, path, nullptr, io.get_executor(), pool.get_executor(), drivers);

    std::vector<std::string> ids;
    for (const auto& s : registry->snapshots()) ids.push_back(s.config.id);
    // c was removed by its marker and h was refused; the rest come out sorted by id.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "x"}));
    const auto a = printer_snapshot(*registry->lookup("a").value());
    // The stored definition of a replaces the configured one whole, and its origin shows which one
    // is running.
    EXPECT_EQ(a.origin, PrinterOrigin::runtime);
    EXPECT_EQ(a.config.line, "from-api");
    EXPECT_EQ(a.confirms, driver::ConfirmLevel::sent);
    EXPECT_FALSE(a.connected);
    EXPECT_EQ(printer_snapshot(*registry->lookup("b").value()).origin, PrinterOrigin::config);
    // The set keeps what was asked for, the marker of an unknown id included.
    EXPECT_EQ(registry->runtime()->snapshot(), stored);
    // The configured form of a is kept beside the run-time one that hides it.
    EXPECT_EQ(registry->configured().at("a").line, "from-file");
    // The marker for z is passed over in silence; only the refused printer is worth a line.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("printer 'h' skipped: "), std::string::npos) << log.lines()[0];
    // The registry holds the printers' entries, so it must go before run() can come to an end.
    registry.reset();
    io.run();
}

// The driver factory is empty, which is allowed here because it is called only when there is a
// printer to start.
TEST(LoadPrinters, NothingConfiguredAndNoFileIsAnEmptyRegistryAndNoLog) {
    asio::io_context io;
    core::test_support::LogCapture log("kelm_loom::printer::registry");
    auto registry = load_printer_registry({}, std::nullopt, nullptr, io.get_executor(), io.get_executor(), {});
    EXPECT_TRUE(registry->snapshots().empty());
    EXPECT_TRUE(log.lines().empty());
}

// Runs start-up twice, first with a job log that has open downtimes and then with a directory that
// does not exist. The second registry must take the place of the first.
TEST(StartPrinters, ClosesOpenDowntimesAndPublishes) {
    secrets::testing::TempDir dir;
    {
        // The events are written in a scope of their own, so this handle on the file is gone
        // before start_printers opens it again.
        auto job_log = JobLog::open((dir / "printer_jobs.db").string(), nullptr).value();
        for (auto [printer, state] : {std::pair{"P", "down"}, std::pair{"Q", "up"}, std::pair{"R", "fault"}})
            ASSERT_TRUE(job_log->record_event("2026-01-01T00:00:00.000Z", printer, std::nullopt, state, "").has_value());
    }
    asio::io_context io;
    core::test_support::LogCapture log("kelm_loom");
    DriverFactory drivers = [](const PrinterConfig&) -> Result<std::shared_ptr<const driver::PrinterDriver>> {
        return std::make_shared<QuietDriver>();
    };
    auto registry =
        start_printers({config_of("a")}, dir.path(), nullptr, true, io.get_executor(), io.get_executor(), drivers);
    ASSERT_TRUE(registry->job_log());
    // Line assurance is the caller's to install.
    EXPECT_FALSE(registry->assurance());
    // The same object is published and returned, not a copy.
    EXPECT_EQ(printer_registry().value(), registry);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("Printers: 1 configured"), std::string::npos);
    std::vector<std::string> latest;
    const auto events = registry->job_log()->latest_events().value();
    for (const auto& e : events)
        latest.push_back(e.printer_id + ":" + e.state + ":" + e.reason);
    // P was down and R in fault, so both get a newer unknown event. Q was up and keeps its old
    // event with the empty reason.
    EXPECT_EQ(latest,
              (std::vector<std::string>{"P:unknown:connector restarted", "Q:up:", "R:unknown:connector restarted"}));

    // Without assurance no engine and no events; an unopenable job log runs unlogged.
    core::test_support::LogCapture again("kelm_loom");
    // No printers are configured here, so the missing job log gives the only line and no count
    // follows it.
    auto unlogged =
        start_printers({}, dir / "missing" / "dir", nullptr, true, io.get_executor(), io.get_executor(), drivers);
    EXPECT_FALSE(unlogged->job_log());
    EXPECT_FALSE(unlogged->assurance());
    ASSERT_EQ(again.lines().size(), 1u);
    EXPECT_NE(again.lines()[0].find("printer job log unavailable: Failed to open printer job log "), std::string::npos);
    EXPECT_NE(again.lines()[0].find(". Printer jobs run unlogged."), std::string::npos);
    EXPECT_EQ(printer_registry().value(), unlogged);
    // The published slot is shared by the whole process. Left filled, it would keep the registry
    // alive after the io_context it was started on is gone.
    set_printer_registry(nullptr);
    registry.reset();
    unlogged.reset();
    io.run();
}

// The printer was down, so start-up must try to write one closing event, and that write is made to
// fail.
TEST(StartPrinters, AFailedClosingEventIsLoggedAndStartUpGoesOn) {
    secrets::testing::TempDir dir;
    const auto path = (dir / "printer_jobs.db").string();
    ASSERT_TRUE(JobLog::open(path, nullptr)
                    .value()
                    ->record_event("2026-01-01T00:00:00.000Z", "P", "L1", "down", "cable")
                    .has_value());
    // The trigger refuses inserts but not reads: latest_events still finds the open downtime, and
    // the error arises in record_event. Its text must reach the log.
    db::testing::SideDb(path).exec(
        "CREATE TRIGGER no_events BEFORE INSERT ON printer_events BEGIN SELECT RAISE(ABORT, 'events refused'); END");
    asio::io_context io;
    core::test_support::LogCapture log("kelm_loom::assurance::engine");
    auto registry = start_printers({}, dir.path(), nullptr, true, io.get_executor(), io.get_executor(), {});
    ASSERT_TRUE(registry->job_log());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("assurance: cannot close open downtimes: "), std::string::npos);
    EXPECT_NE(log.lines()[0].find("events refused"), std::string::npos);
    EXPECT_EQ(printer_registry().value(), registry);
    set_printer_registry(nullptr);
    registry.reset();
    io.run();
}

// The row from the year 2000 is far beyond the 90 days kept, so the first round must remove it
// without waiting a day.
TEST(JobLogPruneTask, PrunesRightAfterStartUpAndLogsTheCount) {
    secrets::testing::TempDir dir;
    const auto path = (dir / "printer_jobs.db").string();
    auto job_log = JobLog::open(path, nullptr).value();
    db::testing::SideDb(path).exec(
        "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms) VALUES "
        "('2000-01-01T00:00:00.000Z', 'p', 'api', '{}', 'ok', '', 1)");
    core::test_support::LogCapture log("kelm_loom::printer::registry");
    asio::io_context io;
    asio::thread_pool pool(1);
    asio::co_spawn(io, job_log_prune_task(job_log, kJobLogRetentionDays, pool.get_executor()), asio::detached);
    // The task loops for ever and its next round is 24 hours away, so the context runs for a
    // limited time instead of to its end.
    io.run_for(500ms);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("printer job log: pruned 1 row(s)"), std::string::npos) << log.lines()[0];
    EXPECT_EQ(db::testing::SideDb(path).number("SELECT COUNT(*) FROM printer_jobs"), 0);
}

}  // namespace
}  // namespace kelm::printer
