#include "printer/registry/printer_registry.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/log_capture_test_support.hpp"
#include "db/db_test_support.hpp"
#include "printer/link/link_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::printer {
namespace {

namespace asio = boost::asio;
using link::testing::PeerConn;
using link::testing::PeerEmulator;
using link::testing::run_co;
using namespace std::chrono_literals;

PrinterConfig config_of(const std::string& json) {
    auto c = PrinterConfig::from_json_text(json);
    if (!c) throw std::runtime_error(c.error().with_path());
    return *c;
}

// "JOB <message> k=v...\n" answered "ACK\n"; confirms as told.
class AckDriver : public driver::PrinterDriver {
public:
    explicit AckDriver(driver::ConfirmLevel level) : level_(level) {}
    std::string_view name() const override { return "ack"; }
    PrinterResult<void> check_job(const driver::JobPlan&) const override { return {}; }
    bool resends_all_fields() const override { return false; }
    driver::ConfirmLevel confirm_level() const override { return level_; }
    asio::awaitable<PrinterResult<driver::StepNotes>> print(link::PrinterLink& link, const driver::JobPlan& job,
                                                            driver::PrintProgress& progress) const override {
        std::string line = "JOB " + job.message.value_or("-");
        for (const auto& [k, v] : job.fields) line += " " + k + "=" + v;
        if (const auto* set = std::get_if<driver::CounterSet>(&job.counter)) line += " #" + set->digits;
        progress.job_bytes_started = true;
        if (auto w = co_await link.write(line + "\n"); !w) co_return std::unexpected(w.error());
        auto reply = co_await link.read_until('\n', 16);
        if (!reply) co_return std::unexpected(reply.error());
        co_return driver::StepNotes{"sent", "acked"};
    }
    asio::awaitable<PrinterResult<nlohmann::json>> status(link::PrinterLink&) const override {
        co_return nlohmann::json{{"protocol", "ack"}};
    }

private:
    driver::ConfirmLevel level_;
};

std::string text_of(const link::Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(PlanJob, MapsMessagesFieldsAndCounters) {
    const auto mapped = config_of(R"({"id":"p","protocol":"zebra","transport":{"kind":"tcp","host":"h","port":1},)"
                                  R"("messages":{"FMT-3":"","FMT-4":"2"},"fields":{"A":"1","B":"1","C":"3","D":"0"}})");
    const auto open = config_of(R"({"id":"q","protocol":"zebra","transport":{"kind":"tcp","host":"h","port":1}})");
    using Fields = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        const PrinterConfig* config;
        JobRequest job;
        std::string want;  // the plan written out, or the error message
    };
    auto show = [](const PrinterResult<driver::JobPlan>& r) -> std::string {
        if (!r) return "error: " + r.error().message;
        std::string out = "msg=" + r->message.value_or("<none>");
        for (const auto& [k, v] : r->fields) out += " " + k + "=" + v;
        if (std::holds_alternative<driver::CounterReset>(r->counter)) out += " reset";
        if (const auto* s = std::get_if<driver::CounterSet>(&r->counter)) out += " set:" + s->digits;
        return out;
    };
    const Case cases[] = {
        {"unmapped field left out", &mapped, {std::nullopt, std::nullopt, Fields{{"Z", "x"}}}, "msg=<none>"},
        {"empty map keeps names", &open, {std::nullopt, std::nullopt, Fields{{"Z", "x"}}}, "msg=<none> Z=x"},
        {"empty mapped message selects nothing", &mapped, {"FMT-3", std::nullopt, {}}, "msg=<none>"},
        {"mapped message", &mapped, {"FMT-4", std::nullopt, {}}, "msg=2"},
        {"message through an empty map", &open, {"", std::nullopt, {}}, "msg="},
        {"unknown message",
         &mapped,
         {"FMT-9", std::nullopt, {}},
         "error: printer 'p' has no message mapped for 'FMT-9' (messages: FMT-3, FMT-4)"},
        {"two fields on one native name",
         &mapped,
         {std::nullopt, std::nullopt, Fields{{"A", "x"}, {"B", "y"}}},
         "error: two fields map to the same native field '1'"},
        {"sorted by native name",
         &mapped,
         {std::nullopt, std::nullopt, Fields{{"C", "c"}, {"D", "d"}}},
         "msg=<none> 0=d 3=c"},
        {"reset in any case with blanks", &open, {std::nullopt, " Reset\t", {}}, "msg=<none> reset"},
        {"digits keep their zeros", &open, {std::nullopt, "007", {}}, "msg=<none> set:007"},
        {"blank counter is no action", &open, {std::nullopt, "   ", {}}, "msg=<none>"},
        {"bad counter", &open, {std::nullopt, " 12a ", {}}, R"(error: counter must be "reset" or digits, got "12a")"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(plan_job(*c.config, c.job)), c.want) << c.what;
}

TEST(Deadlines, BaseSaturatesAndAPrintedConfirmationExtendsIt) {
    auto c = config_of(R"({"id":"p","protocol":"zebra","transport":{"kind":"tcp","host":"h","port":1},)"
                       R"("timeout_ms":1000,"connect_timeout_ms":500})");
    EXPECT_EQ(base_deadline_ms(c), 11000u);
    EXPECT_EQ(job_deadline_ms(c), 11000u);
    std::get<proto::ZebraOptions>(c.protocol).confirm = true;
    EXPECT_EQ(job_deadline_ms(c), 41000u);
    c.timeout_ms = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(base_deadline_ms(c), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(job_deadline_ms(c), std::numeric_limits<std::uint64_t>::max());
    auto defaults = config_of(R"({"id":"p","protocol":"tsc","transport":{"kind":"tcp","host":"h","port":1}})");
    EXPECT_EQ(job_deadline_ms(defaults), 36000u);
}

class DispatchTest : public ::testing::Test {
protected:
    secrets::testing::TempDir dir;
    // The runs' loop, declared before the pool it waits on.
    asio::io_context io;
    asio::thread_pool pool{2};
    // Bound by a test to its caller; the peer emits it on the loop.
    asio::cancellation_signal leave;
    // Acks every job; a job for message HOLD only once its caller was told
    // to stop waiting.
    PeerEmulator peer{[this](PeerConn& c) {
        while (auto l = c.read_through('\n')) {
            if (text_of(*l).starts_with("JOB HOLD")) {
                std::promise<void> told;
                asio::post(io, [this, &told] {
                    leave.emit(asio::cancellation_type::terminal);
                    told.set_value();
                });
                told.get_future().wait();
            }
            c.write("ACK\n");
        }
    }};
    JobLogRef log = JobLog::open((dir / "printer_jobs.db").string(), nullptr).value();

    std::shared_ptr<PrinterRegistry> registry(const asio::any_io_executor& ex, JobLogRef job_log,
                                              driver::ConfirmLevel level, const std::string& extra = "") {
        auto reg = std::make_shared<PrinterRegistry>(job_log, pool.get_executor());
        DriverFactory drivers = [level](const PrinterConfig&) -> Result<std::shared_ptr<const driver::PrinterDriver>> {
            return std::make_shared<AckDriver>(level);
        };
        for (const char* id : {"p1", "off"}) {
            auto config =
                config_of(std::string(R"({"id":")") + id +
                          R"(","protocol":"tsc","line":"L1","transport":{"kind":"tcp","host":"127.0.0.1","port":)" +
                          std::to_string(peer.port()) + "}" + extra + "}");
            if (std::string(id) == "off") config.enabled = false;
            reg->put(id, start_printer_worker(ex, drivers, config, PrinterOrigin::config).value());
        }
        return reg;
    }
};

TEST_F(DispatchTest, AJobRunsIsCountedAndLogged) {
    core::test_support::LogCapture lines("kelm_loom::printer::registry");
    auto [report, snap] = run_co(io, [&]() -> asio::awaitable<std::pair<PrinterResult<JobReport>, PrinterSnapshot>> {
        auto reg = registry(co_await asio::this_coro::executor, log, driver::ConfirmLevel::acked);
        JobRequest job{"FMT", "0042", {{"LOT", "L-7"}, {"PIN", "1234"}}};
        JobContext ctx;
        ctx.source = "api";
        ctx.mask = {"PIN"};
        ctx.lot = "L-7";
        auto r = co_await reg->submit("p1", std::move(job), std::move(ctx));
        co_return std::pair{std::move(r), printer_snapshot(*reg->lookup("p1").value())};
    }());
    ASSERT_TRUE(report.has_value()) << report.error().text();
    EXPECT_EQ(report->steps, (std::vector<std::string>{"sent", "acked"}));
    EXPECT_EQ(report->confirmation, "acked");
    EXPECT_EQ(report->verify, "none");
    ASSERT_TRUE(report->log_id.has_value());
    EXPECT_EQ(peer.connections(), 1u);
    EXPECT_EQ(snap.jobs_ok, 1u);
    ASSERT_TRUE(snap.last_job.has_value());
    EXPECT_EQ(snap.last_job->status, "ok");
    EXPECT_EQ(snap.last_job->detail, "sent; acked");
    auto rows = log->query({}, true, 10).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].fields, nlohmann::json({{"LOT", "L-7"}, {"PIN", "***"}}));
    EXPECT_EQ(rows[0].counter, "0042");
    EXPECT_EQ(rows[0].line, "L1");
    EXPECT_EQ(rows[0].lot, "L-7");
    EXPECT_EQ(rows[0].confirmation, "acked");
    ASSERT_FALSE(lines.lines().empty());
    EXPECT_NE(lines.lines().back().find("printer p1: job ok in "), std::string::npos);
}

TEST_F(DispatchTest, RefusalsBeforeThePrinterAreRecordedToo) {
    struct Case {
        const char* what;
        std::string id;
        JobRequest job;
        std::string error;
        std::string status;
    };
    const Case cases[] = {
        {"unknown printer (case differs)",
         "P1",
         {"FMT", std::nullopt, {}},
         "unavailable: no printer 'P1'",
         "unavailable"},
        {"disabled printer", "off", {"FMT", std::nullopt, {}}, "unavailable: printer 'off' is disabled", "unavailable"},
        {"nothing to do", "p1", {}, "invalid: job has no message, fields or counter", "invalid"},
        {"bad counter",
         "p1",
         {std::nullopt, "x", {}},
         R"(invalid: counter must be "reset" or digits, got "x")",
         "invalid"},
    };
    auto results = run_co(io, [&]() -> asio::awaitable<std::vector<PrinterResult<JobReport>>> {
        auto reg = registry(co_await asio::this_coro::executor, log, driver::ConfirmLevel::acked);
        std::vector<PrinterResult<JobReport>> out;
        for (const auto& c : cases) {
            JobContext ctx;
            ctx.source = "flow";
            JobRequest job = c.job;
            out.push_back(co_await reg->submit(c.id, std::move(job), std::move(ctx)));
        }
        co_return out;
    }());
    auto rows = log->query({}, true, 10).value();
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_FALSE(results[i].has_value()) << cases[i].what;
        EXPECT_EQ(results[i].error().text(), cases[i].error) << cases[i].what;
        EXPECT_EQ(rows[i].status, cases[i].status) << cases[i].what;
        EXPECT_EQ(rows[i].confirmation, "none") << cases[i].what;
    }
    EXPECT_FALSE(rows[0].line.has_value());
    EXPECT_EQ(rows[1].line, "L1");
    EXPECT_EQ(peer.connections(), 0u);
}

TEST_F(DispatchTest, NothingMappedEndsOkWithoutContactAndWithoutAJobLogNoRow) {
    auto [mapped, unlogged] =
        run_co(io, [&]() -> asio::awaitable<std::pair<PrinterResult<JobReport>, PrinterResult<JobReport>>> {
            auto ex = co_await asio::this_coro::executor;
            auto reg = registry(ex, log, driver::ConfirmLevel::acked, R"(,"fields":{"A":"1"})");
            JobRequest job{std::nullopt, std::nullopt, {{"Z", "x"}}};
            // Arguments are named: this compiler destroys a class temporary
            // inside a co_await expression twice.
            JobRequest job_a = job, job_b = job;
            JobContext ctx_a, ctx_b;
            auto a = co_await reg->submit("p1", std::move(job_a), std::move(ctx_a));
            auto bare = registry(ex, nullptr, driver::ConfirmLevel::acked, R"(,"fields":{"A":"1"})");
            auto b = co_await bare->submit("p1", std::move(job_b), std::move(ctx_b));
            co_return std::pair{std::move(a), std::move(b)};
        }());
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(mapped->steps, std::vector<std::string>{"nothing mapped for this printer; not contacted"});
    EXPECT_EQ(mapped->confirmation, "none");
    EXPECT_EQ(log->query({}, true, 10).value().at(0).status, "ok");
    ASSERT_TRUE(unlogged.has_value());
    EXPECT_FALSE(unlogged->log_id.has_value());
    EXPECT_EQ(peer.connections(), 0u);
}

TEST_F(DispatchTest, ACallerThatStopsWaitingEndsTheDispatchWithoutRecordingIt) {
    std::exception_ptr thrown;
    std::optional<PrinterResult<JobReport>> answered;
    std::optional<PrinterSnapshot> snap;
    run_co(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto reg = registry(ex, log, driver::ConfirmLevel::acked);
        JobContext ctx;
        ctx.source = "api";
        asio::co_spawn(ex, reg->submit("p1", JobRequest{"HOLD", std::nullopt, {}}, std::move(ctx)),
                       asio::bind_cancellation_slot(leave.slot(),
                                                    [&, reg](std::exception_ptr e, PrinterResult<JobReport> r) {
                                                        thrown = e;
                                                        if (!e) answered = std::move(r);
                                                        snap = printer_snapshot(*reg->lookup("p1").value());
                                                    }));
    }());
    ASSERT_FALSE(answered.has_value()) << (*answered ? "a report" : answered->error().text());
    EXPECT_TRUE(thrown);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->jobs_failed, 0u);
    EXPECT_EQ(snap->jobs_ok, 0u);
    EXPECT_FALSE(snap->last_job.has_value());
    EXPECT_TRUE(log->query({}, true, 10).value().empty());
}

TEST(PrintersByLine, GroupsLinesInByteOrderAndLeavesOutPrintersWithoutALine) {
    PrinterRegistry reg(nullptr, asio::any_io_executor{});
    // Put in an order that neither the lines nor the ids keep.
    for (const auto& [id, line] : std::vector<std::pair<std::string, std::string>>{
             {"p3", "b"}, {"p1", "b"}, {"x", ""}, {"p2", "B"}, {"p0", "-"}}) {
        auto entry = std::make_shared<PrinterEntry>();
        entry->config.id = id;
        if (line == "-") entry->config.line.reset();
        else entry->config.line = line;
        reg.put(id, entry);
    }
    EXPECT_EQ(reg.printers_by_line(),
              (std::vector<LinePrinters>{{"", {"x"}}, {"B", {"p2"}}, {"b", {"p1", "p3"}}}));
}

TEST(RegistrySlot, EmptyUntilStartUpFillsIt) {
    auto r = printer_registry();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "printer registry is not running");
    EXPECT_EQ(r.error().status, 503);
}

}  // namespace
}  // namespace kelm::printer
