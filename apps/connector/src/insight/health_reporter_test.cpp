// What the reporter's log lines show of its endpoint, and how it reads an
// answer longer than it takes.
#include "insight/health_reporter.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "core/health_counters.hpp"
#include "core/instant.hpp"
#include "secrets/secret_registry.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::insight {
namespace {

TEST(HealthReporterEndpoint, TheLogShowsTheEndpointWithoutItsCredentials) {
    // A secret reference resolved into a path segment too short for the URL
    // rules to call it a token.
    secrets::hold_secret_value("test:health-endpoint", "s3cr3t-42");
    struct Case {
        const char* endpoint;
        const char* shown;
    } cases[] = {
        {"https://hub.example:8443/health", "https://hub.example:8443/health"},
        {"https://ops:pa55word@hub.example/health", "https://***@hub.example/health"},
        {"https://hub.example/api/inbound-webhooks/receive/t0k3n", "https://hub.example/api/inbound-webhooks/receive/***"},
        {"https://hub.example/health?api_key=k-5555&site=7", "https://hub.example/health?api_key=***&site=7"},
        {"https://hub.example/s3cr3t-42/health", "https://hub.example/***/health"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_endpoint(c.endpoint), c.shown) << c.endpoint;
}

// An endpoint that announces a gigabyte and then goes away: only the
// status and the Date header count, so the report is sent and the offset
// measured without the body being waited for.
TEST(HealthReporterAnswer, ABodyPastTheLimitIsNotRead) {
    using net::testing::CannedReply;
    const std::time_t ahead = core::Instant::now().seconds + 90;
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&ahead));
    const std::size_t announced = std::size_t{1} << 30;
    struct Case {
        const char* what;
        CannedReply reply;
    } cases[] = {
        {"the length after the Date header", CannedReply{200, "", {{"Date", date}}, false, announced}},
        {"the length before the Date header", CannedReply{200, "", {{"Date", date}}, false, announced, true}},
    };
    auto options = net::client_builder();
    options.request_timeout = std::chrono::seconds(10);
    const auto client = net::HttpClient::build(options);
    ASSERT_TRUE(client) << client.error().chain();
    auto& counters = core::health_counters();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net::testing::LoopbackHttpServer server([&](const net::testing::SeenRequest&) { return c.reply; });
        sinks::push::HealthReportConfig config;
        config.enabled = true;
        config.endpoint = server.url() + "/health-report";
        const HealthReporter reporter(config, [] { return HealthReportInputs{"edge-7", true, {}, std::nullopt}; },
                                      *client);
        set_clock_offset_secs(5.0);
        const auto sent = counters.get(core::HealthCounter::health_reports_sent_total);
        const auto errors = counters.get(core::HealthCounter::health_report_errors_total);
        reporter.report_once();
        EXPECT_EQ(counters.get(core::HealthCounter::health_reports_sent_total) - sent, 1u);
        EXPECT_EQ(counters.get(core::HealthCounter::health_report_errors_total) - errors, 0u);
        ASSERT_TRUE(clock_offset_secs());
        EXPECT_NEAR(*clock_offset_secs(), 90.0, 2.0);
    }
}

}  // namespace
}  // namespace kelm::insight
