// What the reporter's log lines show of its endpoint.
#include "insight/health_reporter.hpp"

#include <gtest/gtest.h>

#include "secrets/secret_registry.hpp"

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

}  // namespace
}  // namespace kelm::insight
