// The traceability reads, the line report and the board over jobs that ran
// through the printer registry to a Zebra emulator, with the engine and the
// registry in the slots start-up fills.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "assurance/engine/assurance_api.hpp"
#include "assurance/engine/engine_slot.hpp"
#include "assurance/engine/engine_test_support.hpp"
#include "assurance/engine/service_test_support.hpp"
#include "printer/drivers/drivers_test_support.hpp"
#include "printer/drivers/printer_driver_factory.hpp"
#include "printer/registry/printer_registry.hpp"

namespace kelm::assurance {
namespace {

namespace asio = boost::asio;
using printer::drivers::testing::PeerEmulator;
using printer::drivers::testing::ZplPrinter;
using testing::EngineBench;
using testing::eventually;
using testing::TaskRuntime;

TEST(LineBoardLive, JobsThroughTheRegistryReachTheBoardTheReportAndTheRecall) {
    ZplPrinter zpl;
    PeerEmulator peer{std::ref(zpl)};
    EngineBench bench;
    TaskRuntime rt;
    const auto runtime = rt.runtime();
    auto registry = std::make_shared<printer::PrinterRegistry>(bench.job_log, runtime.blocking);
    auto config = printer::PrinterConfig::from_json_text(
        R"({"id":"z1","name":"Case packer","protocol":"zebra","line":"L1","transport":{"kind":"tcp",)"
        R"("host":"127.0.0.1","port":)" +
        std::to_string(peer.port()) + "}}");
    ASSERT_TRUE(config.has_value()) << config.error().with_path();
    registry->put("z1", printer::start_printer_worker(runtime.runtime, &printer::drivers::make_printer_driver, *config,
                                                      printer::PrinterOrigin::config)
                            .value());
    registry->set_assurance(bench.engine);
    printer::set_printer_registry(registry);
    set_assurance_engine(bench.engine);

    const auto run = [&](auto work) {
        return asio::co_spawn(runtime.runtime, std::move(work), asio::use_future).get();
    };
    for (const char* code : {"Z-1", "Z-2"}) {
        auto report = run([&]() -> asio::awaitable<printer::PrinterResult<printer::JobReport>> {
            printer::JobContext ctx;
            ctx.source = "api";
            ctx.code = code;
            ctx.lot = "LOT-9";
            ctx.order = "SO-9";
            co_return co_await registry->submit("z1", printer::JobRequest{"FMT", std::nullopt, {}}, std::move(ctx));
        });
        ASSERT_TRUE(report.has_value()) << report.error().text();
    }
    ASSERT_TRUE(eventually([&] { return bench.engine->printer_state("z1").has_value(); }));

    const AssuranceApi api(runtime.blocking);
    auto board = run(api.line_board(std::string("L1")));
    ASSERT_TRUE(board.has_value()) << board.error().message;
    ASSERT_EQ(board->lines.size(), 1u);
    const auto& p = board->lines[0].printers.at(0);
    EXPECT_EQ(p.id, "z1");
    EXPECT_EQ(p.name, "Case packer");
    EXPECT_EQ(p.protocol, "zebra");
    EXPECT_EQ(p.state, "up");
    EXPECT_EQ(p.last_code, "Z-2");
    EXPECT_EQ(p.lot, "LOT-9");
    EXPECT_EQ(p.order, "SO-9");
    EXPECT_EQ(p.last_job_status, "ok");
    EXPECT_EQ(p.counts.jobs, 2u);
    EXPECT_EQ(p.jobs_last_hour, 2u);
    EXPECT_EQ(board->lines[0].status, "ok");

    auto jobs = run(api.traceability_jobs(TraceQuery{.lot = " LOT-9 "}));
    ASSERT_TRUE(jobs.has_value());
    ASSERT_EQ(jobs->size(), 2u);
    EXPECT_EQ(jobs->front().code, "Z-2");

    auto recall = run(api.lot_recall("LOT-9", {}));
    ASSERT_TRUE(recall.has_value());
    EXPECT_EQ(recall->summary.jobs, 2u);
    EXPECT_EQ(recall->summary.orders, (std::vector<std::string>{"SO-9"}));
    ASSERT_EQ(recall->printers.size(), 1u);
    EXPECT_EQ(recall->printers[0].first_code, "Z-1");
    EXPECT_EQ(recall->printers[0].last_code, "Z-2");

    // The jobs' own UTC day, whenever the report runs.
    auto report = run(api.line_report(jobs->front().ts.substr(0, 10), std::nullopt, std::string("L1")));
    ASSERT_TRUE(report.has_value()) << report.error().message;
    const auto& day = report->windows.at(0);
    EXPECT_EQ(day.name, "day");
    ASSERT_EQ(day.lines.size(), 1u);
    EXPECT_EQ(day.lines[0].counts.jobs, 2u);
    EXPECT_EQ(day.lines[0].printers.at(0).printer_id, "z1");

    set_assurance_engine(nullptr);
    printer::set_printer_registry(nullptr);
}

}  // namespace
}  // namespace kelm::assurance
