// The printer node through the real printer registry, each printer's
// worker and the ASCII protocol driver, talking to TCP emulators; the verify
// node over a line assurance that answers fixed verdicts.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <limits>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "nodes/printing/print_jobs.hpp"
#include "nodes/printing/printer_node.hpp"
#include "nodes/printing/verify_node.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/records_test_support.hpp"
#include "printer/drivers/printer_driver_factory.hpp"
#include "printer/link/link_test_support.hpp"
#include "printer/registry/printer_registry.hpp"

namespace kelm::pipeline::nodes::printing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelm::printer::link::testing::PeerConn;
using kelm::printer::link::testing::PeerEmulator;
using nlohmann::json;
using records::outcome::Continue;
using records::outcome::Fail;
using records::outcome::Retry;
using Spec = nodes::printer::PrinterNodeSpec;

struct Replies {
    std::string reply;  // empty: never answers
    void operator()(PeerConn& c) const {
        while (c.read_through('\n')) {
            if (!reply.empty()) c.write(reply);
        }
    }
};

Spec spec_of(json settings) {
    settings["id"] = "p";
    auto spec = core::read_json_text<Spec>(settings.dump());
    if (!spec) throw std::runtime_error(spec.error().chain());
    return *spec;
}

class PrinterNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_ = std::make_shared<kelm::printer::PrinterRegistry>(nullptr, pool_.get_executor());
        add("a1", "L1", ok_.port());
        add("a2", "L1", ok2_.port());
        add("off", "L1", ok_.port(), false);
        add("nak", "L2", nak_.port());
        add("mute", "L2", mute_.port());
    }
    void TearDown() override {
        registry_.reset();
        pool_.join();
    }
    void add(const std::string& id, const std::string& line, std::uint16_t port, bool enabled = true) {
        auto config = kelm::printer::PrinterConfig::from_json_text(json{
            {"id", id},
            {"protocol", "ascii"},
            {"line", line},
            {"select", "SEL {message}"},
            {"ack", "^OK"},
            {"nak", "ERR"},
            {"terminator", "\n"},
            {"transport",
             {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", port}}}}.dump());
        ASSERT_TRUE(config) << config.error().with_path();
        config->enabled = enabled;
        kelm::printer::DriverFactory drivers = [](const kelm::printer::PrinterConfig& c)
            -> Result<std::shared_ptr<const kelm::printer::driver::PrinterDriver>> {
            auto built = kelm::printer::drivers::build_printer_driver(c.protocol);
            if (!built) return fail(std::move(built.error()));
            return std::shared_ptr<const kelm::printer::driver::PrinterDriver>(std::move(*built));
        };
        auto entry = kelm::printer::start_printer_worker(pool_.get_executor(), drivers, *config,
                                                         kelm::printer::PrinterOrigin::config);
        ASSERT_TRUE(entry) << entry.error().chain();
        registry_->put(id, *entry);
    }
    PrinterNode node(json settings, bool with_registry = true) {
        auto registry = with_registry ? registry_ : nullptr;
        return PrinterNode(spec_of(std::move(settings)), [registry] { return registry; });
    }
    records::NodeOutcome run(const PrinterNode& n, json record, std::chrono::milliseconds left = 10s,
                             records::TestRecorder* recorder = nullptr) {
        records::StepContext ctx;
        ctx.deadline = std::chrono::steady_clock::now() + left;
        ctx.recorder = recorder;
        // On the pool, which outlives every job: a worker may still answer a
        // job the node stopped waiting for.
        return asio::co_spawn(pool_, n.process(records::Frame::make(std::move(record), "webhook", "m1"), ctx),
                              asio::use_future)
            .get();
    }
    static std::string fail_text(const records::NodeOutcome& out) {
        if (const auto* f = std::get_if<Fail>(&out)) return "fail: " + f->message;
        if (const auto* r = std::get_if<Retry>(&out)) return "retry: " + r->message;
        return "continued";
    }

    PeerEmulator ok_{Replies{"OK\n"}};
    PeerEmulator ok2_{Replies{"OK\n"}};
    PeerEmulator nak_{Replies{"ERR 3\n"}};
    PeerEmulator mute_{Replies{""}};
    asio::thread_pool pool_{4};
    std::shared_ptr<kelm::printer::PrinterRegistry> registry_;
};

TEST_F(PrinterNodeTest, ALineSendsToItsEnabledPrintersInIdOrder) {
    auto out =
        run(node({{"line", " ${where} "}, {"message", "LBL"}, {"batch", "${b}"}}), json{{"where", "L1"}, {"b", "B1"}});
    ASSERT_TRUE(std::holds_alternative<Continue>(out)) << fail_text(out);
    const auto& frame = std::get<Continue>(out).frames[0];
    const json& result = frame.value.get()["printer_result"];
    EXPECT_EQ(result["ok"], true);
    ASSERT_EQ(result["printers"].size(), 2u);
    EXPECT_EQ(result["printers"][0]["printer_id"], "a1");
    EXPECT_EQ(result["printers"][1]["printer_id"], "a2");
    EXPECT_EQ(result["printers"][0]["status"], "ok");
    EXPECT_EQ(result["printers"][0]["detail"], "select message LBL: ACK");
    EXPECT_EQ(result["printers"][0]["confirmation"], "acked");
    EXPECT_EQ(result["printers"][0]["log_id"], nullptr);
    EXPECT_EQ(frame.trace.back().message, "2 printer job(s) ok");
}

TEST_F(PrinterNodeTest, FailuresAreClassifiedAndListedInJobOrder) {
    struct Case {
        json jobs;
        std::string outcome;
    };
    const Case cases[] = {
        {json::array({{{"printer", "a1"}, {"message", "M"}}, {{"printer", "nak"}, {"message", "M"}}}),
         "fail: 1 of 2 printer job(s) failed: nak: rejected: select message M: ERR 3"},
        // The mute printer was sent the job: it may have printed, so the
        // record is not tried again.
        {json::array({{{"printer", "nak"}, {"message", "M"}}, {{"printer", "mute"}, {"message", "M"}}}),
         "fail: 2 of 2 printer job(s) failed: nak: rejected: select message M: ERR 3; mute: rejected: printer did not "
         "finish within 300ms while serving the job; it may have printed and is not sent again"},
        {json::array({{{"printer", "off"}, {"message", "M"}}}),
         "fail: 1 of 1 printer job(s) failed: off: unavailable: printer 'off' is disabled"},
        {json::array({{{"printer", "ghost"}, {"message", "M"}}}),
         "fail: 1 of 1 printer job(s) failed: ghost: unavailable: no printer 'ghost'"},
    };
    const auto n = node({{"jobs_from", "jobs"}, {"timeout_ms", 300}});
    for (const auto& c : cases) EXPECT_EQ(fail_text(run(n, json{{"jobs", c.jobs}})), c.outcome);
}

TEST_F(PrinterNodeTest, JobArraysAndTheirLimits) {
    const auto n = node({{"jobs_from", "jobs"}});
    json many = json::array();
    for (int i = 0; i < 64; ++i) many.push_back({{"printer", i % 2 ? "a1" : "a2"}, {"message", "M"}});
    auto out = run(n, json{{"jobs", many}});
    ASSERT_TRUE(std::holds_alternative<Continue>(out)) << fail_text(out);
    EXPECT_EQ(std::get<Continue>(out).frames[0].value.get()["printer_result"]["printers"].size(), 64u);
    many.push_back({{"printer", "a1"}, {"message", "M"}});
    EXPECT_EQ(fail_text(run(n, json{{"jobs", many}})), "fail: printer node 'p': 65 jobs exceed the limit of 64");

    EXPECT_EQ(fail_text(run(n, json{{"jobs", nullptr}})), "fail: printer node 'p': `jobs` is not an array of jobs");
    EXPECT_EQ(fail_text(run(n, json::object())), "fail: printer node 'p': no `jobs` in the record");
    EXPECT_EQ(fail_text(run(n, json{{"jobs", {{{"printer", "a1"}}, {{"printer", "a1"}}, {{"message", "x"}}}}})),
              "fail: printer node 'p': jobs[2]: job has no `printer`");
    EXPECT_EQ(fail_text(run(node({{"jobs_from", "jobs"}}, false), json{{"jobs", json::array()}})),
              "fail: printer registry is not running in this connector");
    out = run(n, json{{"jobs", json::array()}});
    ASSERT_TRUE(std::holds_alternative<Continue>(out));
    EXPECT_EQ(std::get<Continue>(out).frames[0].value.get()["printer_result"],
              (json{{"ok", true}, {"printers", json::array()}}));
}

TEST_F(PrinterNodeTest, TargetsThatRenderNothingAndMissingRegistry) {
    EXPECT_EQ(fail_text(run(node({{"line", "${l}"}, {"message", "M"}}), json{{"l", "  "}})),
              "fail: printer node 'p': line rendered empty");
    EXPECT_EQ(fail_text(run(node({{"line", "L9"}, {"message", "M"}}), json::object())),
              "fail: printer node 'p': no enabled printer is on line 'L9'");
    EXPECT_EQ(fail_text(run(node({{"printer", "${id}"}, {"message", "M"}}), json::object())),
              "fail: printer node 'p': printer id rendered empty");
    EXPECT_EQ(fail_text(run(node({{"line", "L1"}, {"message", "M"}}, false), json::object())),
              "fail: printer registry is not running in this connector");
    EXPECT_EQ(fail_text(run(node({{"printer", "a1"}, {"fields_from", "f"}}), json{{"f", {1, 2}}})),
              "fail: printer node 'p': `f` is not an object of fields");

    // A dry run of a printer target needs no registry and sends nothing.
    records::TestRecorder recorder;
    auto out =
        run(node({{"printer", "a1"}, {"message", "M"}, {"mask", {"PIN"}}}, false), json::array(), 10s, &recorder);
    ASSERT_TRUE(std::holds_alternative<Continue>(out));
    EXPECT_EQ(std::get<Continue>(out).frames[0].value.get(), json::array());
    ASSERT_EQ(recorder.sink_effects().size(), 1u);
    EXPECT_EQ(recorder.sink_effects()[0].record, (json{{"jobs",
                                                        {{{"printer", "a1"},
                                                          {"message", "M"},
                                                          {"fields", json::object()},
                                                          {"counter", nullptr},
                                                          {"trace", {{"mask", {"PIN"}}}}}}}}));
}

TEST(PrintBudget, DeadlineMarginAndCap) {
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(print_budget(now + 10s, now, 2000), 2000ms);
    EXPECT_EQ(print_budget(now + 1s, now, 2000), 500ms);
    EXPECT_EQ(print_budget(now + 300ms, now, std::nullopt), 0ms);
    EXPECT_EQ(print_budget(now - 1s, now, std::nullopt), 0ms);
    EXPECT_EQ(print_budget(now + 10s, now, std::nullopt), 9500ms);
    // The largest settings bound nothing instead of wrapping negative.
    EXPECT_EQ(print_budget(now + 10s, now, std::numeric_limits<std::uint64_t>::max()), 9500ms);
    EXPECT_EQ(print_budget(now + 10s, now, std::uint64_t{1} << 63), 9500ms);
}

TEST(PrintJobs, TemplatesFieldsAndEntries) {
    const json record{
        {"order", {{"lot", "L9"}, {"n", 42}, {"b", true}, {"o", json::object()}}}, {"one", 1}, {"two", 2}};
    EXPECT_EQ(render_text_template("LOT-${order.lot}", record), "LOT-L9");
    EXPECT_EQ(render_text_template("LOT-${ order.n }", record), "LOT-42");
    EXPECT_EQ(render_text_template("LOT-${order.b}${order.o}${nope}", record), "LOT-true");
    EXPECT_EQ(render_text_template("${one}${two} $x } ${open", record), "12 $x } ${open");

    EXPECT_EQ(job_from_entry(json{{"printer", 7}}).value().printer, "7");
    EXPECT_EQ(job_from_entry(json{{"printer", "z1"}, {"fields", {{"A", "x"}, {"B", ""}}}}).value().fields,
              (std::map<std::string, std::string>{{"A", "x"}}));
    EXPECT_EQ(job_from_entry(json{{"printer", ""}}).error().message, "job has no `printer`");
    EXPECT_EQ(job_from_entry(json("s")).error().message, "a job must be an object");
    EXPECT_EQ(job_from_entry(json{{"printer", "z1"}, {"fields", {1}}}).error().message, "`fields` must be an object");

    auto spec = spec_of({{"printer", "z"}, {"fields_from", "f"}, {"fields", {{"A", "${v}"}}}});
    auto parts = shared_job_parts(spec, json{{"f", {{"A", "1"}, {"B", ""}, {"C", nullptr}, {"D", 7}}}, {"v", 9}});
    EXPECT_EQ(parts.value().fields, (std::map<std::string, std::string>{{"A", "9"}, {"D", "7"}}));
    parts = shared_job_parts(spec, json{{"f", {{"A", "1"}, {"D", 7}}}});
    EXPECT_EQ(parts.value().fields, (std::map<std::string, std::string>{{"D", "7"}}));

    auto jobs_spec = spec_of({{"jobs_from", "jobs"}, {"batch", "${b}"}, {"lot", " "}});
    const auto traces = build_job_traces(
        jobs_spec, json{{"b", "B1"}, {"jobs", {{{"batch", "B2"}}, {{"batch", "  "}}, {{"batch", 5}}}}}, 3);
    EXPECT_EQ(traces[0].batch, "B2");
    EXPECT_EQ(traces[1].batch, "B1");
    EXPECT_EQ(traces[2].batch, "5");
    EXPECT_EQ(traces[0].lot, std::nullopt);
}

// Line assurance answering a fixed verdict.
struct FixedAssurance final : kelm::printer::LineAssurance {
    kelm::printer::ScanOutcome outcome;
    std::vector<kelm::printer::ScanInput> scans;
    bool enabled() const override { return true; }
    void take_job_result(kelm::printer::JobResult) override {}
    std::size_t expire_overdue() override { return 0; }
    kelm::printer::ScanOutcome on_scan(const kelm::printer::ScanInput& scan) override {
        scans.push_back(scan);
        return outcome;
    }
};

TEST(VerifyNode, EachVerdictAndFailOn) {
    using kelm::printer::ScanMismatch;
    using kelm::printer::ScanUnexpected;
    using kelm::printer::ScanVerified;
    using verify::VerifyFailOn;
    struct Case {
        kelm::printer::ScanOutcome outcome;
        VerifyFailOn fail_on;
        std::string want;  // the verify_result, or the failure
    };
    const Case cases[] = {
        {ScanVerified{12, "z1"}, VerifyFailOn::unmatched,
         R"({"code":"A1","job_id":12,"printer_id":"z1","result":"verified"})"},
        {ScanMismatch{13, "z1", "B2"}, VerifyFailOn::never,
         R"({"code":"A1","expected":"B2","job_id":13,"printer_id":"z1","result":"mismatch"})"},
        {ScanMismatch{13, "z1", "B2"}, VerifyFailOn::mismatch, "verify node 'check': scan 'A1' was mismatch"},
        {ScanUnexpected{}, VerifyFailOn::mismatch, R"({"code":"A1","result":"unexpected"})"},
        {ScanUnexpected{}, VerifyFailOn::unmatched, "verify node 'check': scan 'A1' was unexpected"},
    };
    for (const auto& c : cases) {
        auto engine = std::make_shared<FixedAssurance>();
        engine->outcome = c.outcome;
        const VerifyNode n(verify::VerifyNodeSpec{"check", "${scan.code}", std::nullopt, "${line}", "cam", c.fail_on},
                           [engine] { return engine; });
        records::StepContext ctx;
        auto out = records::testing::run_step(
            n, records::Frame::make(json{{"scan", {{"code", "  A1 "}}}, {"line", " "}}, "mqtt", "m"), ctx);
        if (const auto* f = std::get_if<Fail>(&out)) {
            EXPECT_EQ(f->message, c.want);
        } else {
            ASSERT_TRUE(std::holds_alternative<Continue>(out));
            EXPECT_EQ(std::get<Continue>(out).frames[0].value.get()["verify_result"].dump(), c.want);
        }
        ASSERT_EQ(engine->scans.size(), 1u);
        EXPECT_EQ(engine->scans[0].code, "A1");
        EXPECT_EQ(engine->scans[0].line, std::nullopt);  // blank: unscoped
        EXPECT_EQ(engine->scans[0].scanner, "cam");
    }
}

// Its scan may wait on the assurance store, so the engine bounds the step by
// the node timeout rather than the whole invocation's deadline.
TEST(VerifyNode, IsBoundedByTheNodeTimeout) {
    const VerifyNode node(verify::VerifyNodeSpec{"check", "${scan.code}"}, [] { return nullptr; });
    EXPECT_TRUE(node.executor_timeout());
    EXPECT_FALSE(node.untimed());
}

TEST(VerifyNode, EmptyCodeDryRunAndNoAssurance) {
    records::StepContext ctx;
    const VerifyNode off(verify::VerifyNodeSpec{"check", "${scan.code}"}, [] { return nullptr; });
    auto out = records::testing::run_step(off, records::Frame::make(json::object(), "s", "m"), ctx);
    ASSERT_TRUE(std::holds_alternative<Fail>(out));
    EXPECT_EQ(std::get<Fail>(out).message, "verify node 'check': the code template rendered empty");
    out = records::testing::run_step(off, records::Frame::make(json{{"scan", {{"code", "X"}}}}, "s", "m"), ctx);
    ASSERT_TRUE(std::holds_alternative<Fail>(out));
    EXPECT_EQ(std::get<Fail>(out).message, "print verification is not running in this connector");

    records::TestRecorder recorder;
    ctx.recorder = &recorder;
    out = records::testing::run_step(off, records::Frame::make(json{{"scan", {{"code", "X"}}}}, "s", "m"), ctx);
    ASSERT_TRUE(std::holds_alternative<Continue>(out));
    EXPECT_EQ(std::get<Continue>(out).frames[0].value.get()["verify_result"],
              (json{{"result", "dry_run"}, {"code", "X"}}));
    EXPECT_EQ(std::get<Continue>(out).frames[0].trace.back().message, "dry run: scan not submitted");
    EXPECT_TRUE(recorder.sink_effects().empty());
}

}  // namespace
}  // namespace kelm::pipeline::nodes::printing
