// The health reporter against the HTTP peer's report endpoint, on a clock
// the test moves: when reports go out, what they carry, and how each
// outcome is counted, logged and read for the clock offset.
#include "insight/health_reporter.hpp"

#include <cmath>
#include <exception>

#include <limits>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/health_counters.hpp"
#include "core/log_capture_test_support.hpp"
#include "insight/insight_test_support.hpp"

namespace kelm::insight {
namespace {

using nlohmann::json;
using testing_support::HttpPeer;
using namespace std::chrono_literals;

struct Enough : std::exception {};

// Time moves only when the reporter waits or a report says it took long.
class FakeClock final : public ReporterClock {
public:
    explicit FakeClock(std::size_t waits) : waits_left_(waits) {}
    time_point now() override { return now_; }
    boost::asio::awaitable<void> sleep_until(time_point due) override {
        if (waits_left_-- == 0) throw Enough{};
        if (due > now_) now_ = due;
        co_return;
    }
    void advance(std::chrono::milliseconds by) { now_ += by; }
    double seconds() const { return std::chrono::duration<double>(now_ - time_point{}).count(); }

private:
    time_point now_{};
    std::size_t waits_left_;
};

struct Run {
    std::vector<double> report_times;  // fake seconds at which each report began
};

// Runs the reporter until it has waited `waits` times.
Run run_reporter(const sinks::push::HealthReportConfig& config, std::size_t waits,
                 const std::function<void(FakeClock&, std::size_t)>& during_report = {},
                 net::HttpClientRef client = nullptr) {
    if (!client) {
        auto options = net::client_builder();
        options.request_timeout = 10s;
        client = *net::HttpClient::build(options);
    }
    FakeClock clock(waits);
    Run run;
    const HealthReporter reporter(
        config,
        [&] {
            run.report_times.push_back(clock.seconds());
            if (during_report) during_report(clock, run.report_times.size());
            return HealthReportInputs{
                "edge-7", true, {{"plc", "modbus", true, std::nullopt, std::nullopt, 3}}, std::nullopt};
        },
        client);
    boost::asio::io_context io;
    std::exception_ptr ended;
    boost::asio::co_spawn(io, run_health_reporter(reporter, clock, io.get_executor()),
                          [&](std::exception_ptr e) { ended = e; });
    io.run();
    EXPECT_TRUE(ended);
    return run;
}

class HealthReporterPeer : public ::testing::Test {
protected:
    void SetUp() override {
        auto& http = HttpPeer::shared();
        if (http.skipped()) GTEST_SKIP() << "the HTTP peer is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(http.started()) << "scripts/peers/http.sh start failed";
        http.reset();
        config_.enabled = true;
        config_.endpoint = http.url() + "/health-report";
    }
    static std::uint64_t sent() { return core::health_counters().get(core::HealthCounter::health_reports_sent_total); }
    static std::uint64_t errors() {
        return core::health_counters().get(core::HealthCounter::health_report_errors_total);
    }
    sinks::push::HealthReportConfig config_;
};

// The latest time point, in the fake clock's seconds.
const double kClockEnd =
    std::chrono::duration<double>(ReporterClock::time_point::max() - ReporterClock::time_point{}).count();

TEST_F(HealthReporterPeer, FirstReportAtOnceThenEveryIntervalAndMissedTicksBurst) {
    struct Case {
        const char* what;
        std::uint64_t interval;
        std::size_t slow_report;  // 0: none; else that report takes 3.5 intervals
        std::vector<double> times;
    } cases[] = {
        {"interval 0 counts as 1 s", 0, 0, {0, 1, 2, 3}},
        {"every 60 s", 60, 0, {0, 60, 120}},
        {"a slow report: the missed ticks follow at once", 10, 2, {0, 10, 45, 45, 45, 50, 60}},
        // An interval past the clock's range: the next report waits for
        // the clock's end instead of wrapping into the past.
        {"an interval of centuries", 10'000'000'000, 0, {0, kClockEnd}},
        {"the largest interval", std::numeric_limits<std::uint64_t>::max(), 0, {0, kClockEnd}},
    };
    for (const auto& c : cases) {
        HttpPeer::shared().reset();
        config_.interval_secs = c.interval;
        const auto run = run_reporter(config_, c.times.size(), [&](FakeClock& clock, std::size_t n) {
            if (n == c.slow_report) clock.advance(std::chrono::milliseconds(c.interval * 3500));
        });
        EXPECT_EQ(run.report_times, c.times) << c.what;
        EXPECT_EQ(HttpPeer::shared().requests().size(), c.times.size()) << c.what;
    }
}

TEST_F(HealthReporterPeer, PostsTheReportWithTheBearerOnlyWhenSet) {
    struct Case {
        std::optional<std::string> token;
        json authorization;
    } cases[] = {{std::nullopt, nullptr}, {"", nullptr}, {"r3port-t0ken", "Bearer r3port-t0ken"}};
    for (const auto& c : cases) {
        HttpPeer::shared().reset();
        config_.bearer_token = c.token;
        run_reporter(config_, 1);
        const auto requests = HttpPeer::shared().requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& headers = requests[0]["headers"];
        EXPECT_EQ(headers.contains("authorization") ? headers["authorization"] : json(nullptr), c.authorization);
        EXPECT_EQ(headers["content-type"], "application/json");
        const auto body = json::parse(requests[0]["body"].get<std::string>());
        EXPECT_EQ(body["connector"], "edge-7");
        EXPECT_EQ(body["version"], "2.2.0");
        EXPECT_EQ(body["adapters"][0]["id"], "plc");
    }
}

TEST_F(HealthReporterPeer, OutcomesAreCountedLoggedAndReadForTheClockOffset) {
    core::test_support::LogCapture log("kelm_loom::health_report");
    // Only the hanging endpoint needs a short time-out: the others answer,
    // and a busy machine must not turn their answer into a time-out.
    auto hanging = net::client_builder();
    hanging.request_timeout = 300ms;
    const auto short_client = *net::HttpClient::build(hanging);

    set_clock_offset_secs(5.0);
    struct Case {
        const char* what;
        json control;
        int sent, errors;
        std::string line;  // what the reporter logged at warning level; empty: nothing
        std::optional<double> offset;
    } cases[] = {
        {"4xx",
         {{"route", "health-report"}, {"status", 401}, {"date", "Tue, 14 Nov 2023 22:13:20 GMT"}},
         0,
         1,
         "warning: health report rejected: HTTP 401 Unauthorized",
         5.0},
        {"5xx",
         {{"route", "health-report"}, {"status", 503}},
         0,
         1,
         "warning: health report rejected: HTTP 503 Service Unavailable",
         5.0},
        {"time-out",
         {{"route", "health-report"}, {"hang", true}},
         0,
         1,
         "warning: health report failed: Timeout was reached",
         5.0},
        {"2xx without a Date header keeps the offset", {{"route", "health-report"}, {"status", 204}}, 1, 0, "", 5.0},
        {"2xx with an unreadable Date header", {{"route", "health-report"}, {"date", "soon"}}, 1, 0, "", 5.0},
    };
    for (const auto& c : cases) {
        HttpPeer::shared().reset();
        HttpPeer::shared().control(c.control);
        const auto before_sent = sent();
        const auto before_errors = errors();
        const auto lines_before = log.lines().size();
        const bool hangs = c.control.contains("hang");
        run_reporter(config_, 1, {}, hangs ? short_client : nullptr);
        EXPECT_EQ(sent() - before_sent, static_cast<std::uint64_t>(c.sent)) << c.what;
        EXPECT_EQ(errors() - before_errors, static_cast<std::uint64_t>(c.errors)) << c.what;
        std::vector<std::string> warnings;
        for (std::size_t i = lines_before; i < log.lines().size(); ++i)
            if (log.lines()[i].starts_with("warning: ")) warnings.push_back(log.lines()[i]);
        EXPECT_EQ(warnings, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.what;
        EXPECT_EQ(clock_offset_secs(), c.offset) << c.what;
    }
    HttpPeer::shared().reset();

    // The endpoint's clock 90 s ahead of ours.
    const auto ahead = core::Instant::now().seconds + 90;
    const std::time_t t = ahead;
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
    HttpPeer::shared().control({{"route", "health-report"}, {"date", date}});
    run_reporter(config_, 1);
    ASSERT_TRUE(clock_offset_secs());
    EXPECT_NEAR(*clock_offset_secs(), 90.0, 2.0);
    EXPECT_NE(
        std::find(log.lines().begin(), log.lines().end(), "debug: health report delivered to " + config_.endpoint),
        log.lines().end());
}

}  // namespace
}  // namespace kelm::insight
