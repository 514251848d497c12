// Line assurance with its real neighbours: jobs through the printer registry
// and a Zebra emulator, scans through the verify node, reject records into a
// flow loaded by the flow engine, alerts through core::emit_alert.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/thread_pool.hpp>

#include "assurance/engine/assurance_engine.hpp"
#include "assurance/engine/executor_reject_sink.hpp"
#include "core/log_capture_test_support.hpp"
#include "engine/compile/compile_test_support.hpp"
#include "engine/deploy/flow_load.hpp"
#include "engine/deploy/flow_services.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "engine/pipelines/transform_settings.hpp"
#include "flow/records/records_test_support.hpp"
#include "nodes/printing/verify_node.hpp"
#include "printer/drivers/drivers_test_support.hpp"
#include "printer/drivers/printer_driver_factory.hpp"
#include "printer/registry/printer_registry.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::assurance {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using pipeline::executor::testing::AlertsKept;
using pipeline::executor::testing::RunDouble;
using pipeline::executor::testing::Runtime;
using printer::drivers::testing::PeerEmulator;
using printer::drivers::testing::ZplPrinter;

// Holds the real parts around the engine: a job log in a temporary directory, a flow executor
// whose runs are recorded by a double, and a Zebra emulator. Each test makes its own engine and
// registry from them. Members are destroyed in reverse order, so the emulator goes before the
// printer it refers to, and the directory goes last.
class LineAssuranceFlow : public ::testing::Test {
protected:
    LineAssuranceFlow() {
        services.blocking = pool.get_executor();
        services.builders = pipeline::compile::testing::stub_builders();
        // An output file stream does not create directories, so this one must exist before
        // `load_flow` writes.
        std::filesystem::create_directories(flow_dir);
    }
    ~LineAssuranceFlow() override {
        // The published registry is process-wide and would otherwise stay visible to the next
        // test. The flow is drained before the pool is joined, because its blocking work is given
        // to that pool.
        printer::set_printer_registry(nullptr);
        pipeline::executor::testing::close_and_drain(*flow);
        pool.join();
    }

    void load_flow(std::string_view doc) {
        // The stream is a temporary that closes at the end of this statement, so the document is
        // on disk before the load reads it. Each call overwrites the same file, so a second flow
        // replaces the first.
        std::ofstream(flow_dir / "flow.json") << doc;
        runtime.run(pipeline::deploy::load_or_seed_flow(*flow, services, transform, flow_dir));
    }

    // One printer p1 on line L1 behind the emulator; `extra` adds settings.
    std::shared_ptr<printer::PrinterRegistry> registry(const std::string& extra) {
        // `extra` is pasted in after the transport object, so it must be empty or begin with a
        // comma, as in `,"confirm":true`. The registry shares the fixture's job log, which is how
        // the engine and the test see the jobs it writes.
        auto reg = std::make_shared<printer::PrinterRegistry>(job_log, pool.get_executor());
        auto config = printer::PrinterConfig::from_json_text(
            R"({"id":"p1","protocol":"zebra","line":"L1","transport":{"kind":"tcp","host":"127.0.0.1","port":)" +
            std::to_string(peer.port()) + "}" + extra + "}");
        EXPECT_TRUE(config.has_value()) << config.error().with_path();
        reg->put("p1", printer::start_printer_worker(runtime.executor(), &printer::drivers::make_printer_driver,
                                                     *config, printer::PrinterOrigin::config)
                           .value());
        return reg;
    }

    // Gives the verification state the job starts with, or the error text, so that a refused print
    // shows its cause in the failed comparison. The registry is taken by value, which keeps it
    // alive while the coroutine is suspended.
    asio::awaitable<std::string> print(std::shared_ptr<printer::PrinterRegistry> reg,
                                       std::optional<std::string> code) {
        printer::JobRequest job{"FMT", std::nullopt, {}};
        printer::JobContext ctx;
        ctx.code = std::move(code);
        ctx.lot = "LOT-1";
        std::string id = "p1";
        auto report = co_await reg->submit(std::move(id), std::move(job), std::move(ctx));
        co_return report ? report->verify : report.error().text();
    }

    // The verdict the verify node puts on a record carrying `code` on L1.
    json scan_through_verify_node(const std::string& code) {
        // The node fills `${code}` and `${line}` from the record below and is given no printer, so
        // a scan of C9 arrives as code C9 on line L1.
        const pipeline::nodes::printing::VerifyNode node(
            pipeline::nodes::verify::VerifyNodeSpec{"check", "${code}", std::nullopt, "${line}"},
            pipeline::nodes::printing::running_line_assurance(), pool.get_executor());
        pipeline::records::StepContext ctx;
        auto out = pipeline::records::testing::run_step(
            node, pipeline::records::Frame::make(json{{"code", code}, {"line", "L1"}}, "mqtt", "cam"), ctx);
        const auto* next = std::get_if<pipeline::records::outcome::Continue>(&out);
        if (!next) return "the node did not continue";
        return next->frames.at(0).value.get()["verify_result"];
    }

    // Reads a single row, so a test should use each code for one job only. A dash stands for an
    // absent reason or scanned code.
    std::string verdict_of(const std::string& code) {
        printer::JobLogQuery q;
        q.code = code;
        const auto rows = job_log->query(q, true, 1).value();
        if (rows.empty()) return "no job";
        const auto& j = rows[0];
        return j.verify_state + "/" + j.verify_reason.value_or("-") + "/" + j.scanned_code.value_or("-");
    }

    secrets::testing::TempDir dir;
    std::filesystem::path flow_dir = dir / "flow";
    asio::thread_pool pool{2};
    Runtime runtime;
    std::shared_ptr<RunDouble> runs = std::make_shared<RunDouble>();
    std::shared_ptr<pipeline::PipelineExecutor> flow = pipeline::PipelineExecutor::create(
        pipeline::ExecutorParts{.settings = {}, .runtime = runtime.executor(), .runner = runs->runner()});
    pipeline::deploy::FlowServices services;
    pipeline::TransformConfig transform;
    printer::JobLogRef job_log = printer::JobLog::open((dir / "printer_jobs.db").string(), nullptr).value();
    ZplPrinter zpl;
    // The emulator works on `zpl` by reference, so `zpl` must be declared before it.
    PeerEmulator peer{std::ref(zpl)};
};

// Each printer's verification method decides what its jobs start as; the
// engine then settles the scan-verified ones.
TEST_F(LineAssuranceFlow, VerificationDecisionsOfTheRegistryAndTheEnginesMatching) {
    auto engine = std::make_shared<AssuranceEngine>(AssuranceConfig{}, job_log, [](core::Alert) {});
    // The coroutine reads its captures through the closure, which is a temporary. It lives until
    // this whole statement ends, and so until `run` has returned the results.
    const auto verify = runtime.run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        // One registry at a time: the emulator serves one connection at a
        // time, and a registry's workers close theirs when it goes.
        {
            auto acked = registry(R"(,"verify":{"method":"printer"})");
            acked->set_assurance(engine);
            out.push_back(co_await print(acked, std::nullopt));
        }
        {
            auto printed = registry(R"(,"confirm":true,"confirm_poll_ms":1,"verify":{"method":"printer"})");
            printed->set_assurance(engine);
            out.push_back(co_await print(printed, std::nullopt));
        }
        // No method is named here, yet jobs with a code come back pending: a verify block with
        // just a window means verification by scan.
        auto by_scan = registry(R"(,"verify":{"window_ms":60000})");
        by_scan->set_assurance(engine);
        out.push_back(co_await print(by_scan, std::nullopt));
        // Printed one after the other, so C1 is the oldest waiting job; the mismatch below depends
        // on that.
        for (std::string code : {"C1", "C2", "C3"}) out.push_back(co_await print(by_scan, code));
        co_return out;
    }());
    // In print order: a printer-verified job without confirmation is unverified, and with
    // confirmation verified. On the scan-verified printer a job without a code has nothing to read
    // back and gets none, while the three coded jobs wait.
    EXPECT_EQ(verify, (std::vector<std::string>{"unverified", "verified", "none", "pending", "pending", "pending"}));
    // This is the first job printed, the one that came back unverified.
    EXPECT_EQ(job_log->query({}, true, 1).value().at(0).verify_reason, "not_confirmed");
    // The jobs settled by the printer and the one without a code never wait in the engine.
    ASSERT_EQ(engine->pending_count(), 3u);

    // C2 verifies its own job; then a wrong code fails the oldest waiting job (C1).
    ASSERT_TRUE(std::holds_alternative<ScanVerified>(engine->on_scan({"C2", std::nullopt, std::nullopt, std::nullopt})));
    auto mismatch = engine->on_scan({"ZZ", "p1", "L1", std::nullopt});
    ASSERT_TRUE(std::holds_alternative<ScanMismatch>(mismatch));
    EXPECT_EQ(std::get<ScanMismatch>(mismatch).expected, "C1");
    // C3 is waiting, but on L1. A scan that names L2 does not reach it, so the right code is still
    // unexpected there and the job stays pending.
    EXPECT_TRUE(std::holds_alternative<ScanUnexpected>(engine->on_scan({"C3", std::nullopt, "L2", std::nullopt})));
    // Only C3 waits; once its window closes it is missed.
    EXPECT_EQ(engine->expire_overdue(Clock::now()), 0u);
    // The window is 60000 ms, so a sweep at the present time finds nothing overdue and one 61 s
    // ahead finds C3. No real waiting is needed.
    EXPECT_EQ(engine->expire_overdue(Clock::now() + 61s), 1u);
    EXPECT_EQ(verdict_of("C1"), "unverified/mismatch/ZZ");
    // A verified job stores neither a reason nor the code read, hence the two dashes.
    EXPECT_EQ(verdict_of("C2"), "verified/-/-");
    EXPECT_EQ(verdict_of("C3"), "unverified/missed/-");
    // The printer's first "job ok" on an unseen printer wrote no event.
    EXPECT_EQ(engine->printer_state("p1")->state, PrinterState::up);
}

// A scan-verified printer prints through the emulator; the verify node's
// scan verifies the job, a wrong code becomes a reject record of the flow
// source verify:L1 and an alert.
TEST_F(LineAssuranceFlow, AWrongCodeReachesTheFlowAndTheAlertService) {
    // The source matches verify:L1 because the reject is keyed by the job's line, not by the
    // printer p1.
    load_flow(R"({"nodes":[{"id":"rejects","type":"source","match":"verify:L1"},
                           {"id":"out","type":"sink","sink":"push"}],
                  "edges":[{"id":"a","from":"rejects","to":"out"}]})");
    auto alerts = std::make_shared<AlertsKept>();
    core::install_alert_sink(alerts);
    AssuranceConfig settings;
    settings.alert_repeat_every = 1;
    // Built without an alert callback, unlike the engine in the test above, so its alerts reach
    // the sink installed here.
    auto engine = std::make_shared<AssuranceEngine>(settings, job_log);
    engine->set_reject_sink(std::make_shared<ExecutorRejectSink>(flow, runtime.executor()));
    auto reg = registry(R"(,"verify":{"method":"scan","window_ms":60000})");
    reg->set_assurance(engine);
    printer::set_printer_registry(reg);

    EXPECT_EQ(runtime.run(print(reg, "C1")), "pending");
    // A matching code settles C1, which leaves no reject and no alert behind; the single run and
    // single alert expected below rely on it.
    EXPECT_EQ(scan_through_verify_node("C1")["result"], "verified");
    EXPECT_EQ(verdict_of("C1"), "verified/-/-");

    EXPECT_EQ(runtime.run(print(reg, "C2")), "pending");
    // With C1 settled, C2 is the only job waiting, so the wrong code C9 is charged to it.
    const auto mismatch = scan_through_verify_node("C9");
    EXPECT_EQ(mismatch["result"], "mismatch");
    EXPECT_EQ(mismatch["expected"], "C2");
    EXPECT_EQ(verdict_of("C2"), "unverified/mismatch/C9");

    // The reject is delivered by a detached task, so the run has to be awaited before it is read.
    ASSERT_TRUE(runs->wait_runs(1));
    const auto ran = runs->runs().at(0);
    EXPECT_EQ(ran.source, "verify");
    EXPECT_EQ(ran.machine_id, "L1");
    EXPECT_EQ(ran.pipeline, "verify:L1");
    EXPECT_EQ(ran.value["event"], "print_unverified");
    EXPECT_EQ(ran.value["machine"], "L1");
    EXPECT_EQ(ran.value["reason"], "mismatch");
    EXPECT_EQ(ran.value["scanned_code"], "C9");
    // The lot comes from the job's print context, so the flow can tell which goods are affected
    // without a lookup in the log.
    EXPECT_EQ(ran.value["lot"], "LOT-1");
    printer::JobLogQuery q;
    q.code = "C2";
    // The id in the record must be that of the log row, so that the flow can refer back to the
    // job.
    EXPECT_EQ(ran.value["job_id"], job_log->query(q, true, 1).value().at(0).id);
    // The sink is process-wide, so it is removed before the assertion below can leave the test
    // early.
    core::install_alert_sink(nullptr);
    std::lock_guard lock(alerts->mu);
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].kind, "print_verification");
    EXPECT_EQ(alerts->alerts[0].title, "Print verification failed on L1: wrong code read back");
}

// A source of every line takes what no single-line source does; without a
// source the record is dropped quietly, after shutdown with a warning.
TEST_F(LineAssuranceFlow, RejectOutputRoutesAndRefusals) {
    // The job has no line here, so the printer's id serves as machine and route key.
    const json record = {{"event", "print_unverified"}, {"machine", "P1"}, {"line", nullptr}};
    load_flow(R"({"nodes":[{"id":"every_line","type":"source","match":"verify:*"},
                           {"id":"out","type":"sink","sink":"push"}],
                  "edges":[{"id":"a","from":"every_line","to":"out"}]})");
    runtime.run(deliver_reject_output("P1", record, flow));
    ASSERT_TRUE(runs->wait_runs(1));
    // The run names the pattern that matched as its pipeline, while the machine id keeps the
    // actual key P1.
    EXPECT_EQ(runs->runs().at(0).pipeline, "verify:*");
    EXPECT_EQ(runs->runs().at(0).machine_id, "P1");
    EXPECT_EQ(runs->runs().at(0).value, record);

    load_flow(R"({"nodes":[{"id":"one_line","type":"source","match":"verify:L1"},
                           {"id":"out","type":"sink","sink":"push"}],
                  "edges":[{"id":"a","from":"one_line","to":"out"}]})");
    // Must name the logger that `deliver_reject_output` writes to. It starts after the flow has
    // loaded, so the quiet refusal is expected to be its only line.
    core::test_support::LogCapture log("kelm_loom::assurance");
    runtime.run(deliver_reject_output("L7", record, flow));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"debug: assurance: no flow source verify:L7; reject output not wired"});

    pipeline::executor::testing::close_and_drain(*flow);
    // L1 does have a source in the loaded flow, so this refusal comes from the shutdown and not
    // from a missing route. That is why it is logged as a warning.
    runtime.run(deliver_reject_output("L1", record, flow));
    EXPECT_EQ(log.lines().back(), "warning: assurance: reject output for L1 not delivered: pipeline executor is shut down");
    // Still the one run from the first flow: neither refused record was kept and run later.
    EXPECT_EQ(runs->runs().size(), 1u);
}

}  // namespace
}  // namespace kelm::assurance
