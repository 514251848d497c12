#include "sinks/nats/nats_sink.hpp"

#include <gtest/gtest.h>

namespace kelm::sinks::nats {
namespace {

TEST(NatsSinkOpen, SubjectFilterAndRefusedAge) {
    struct Case {
        std::string telemetry_subject;
        std::string prefix;
    };
    const Case cases[] = {
        {"kelmdesk.telemetry", "kelmdesk.telemetry"},
        {"kelmdesk.telemetry.", "kelmdesk.telemetry"},
        {"kelmdesk.telemetry...", "kelmdesk.telemetry"},
    };
    for (const auto& c : cases) {
        bus::NatsConfig config;
        config.url = "nats://127.0.0.1:1";
        config.telemetry_subject = c.telemetry_subject;
        auto sink = NatsTelemetrySink::open(config);
        ASSERT_TRUE(sink) << sink.error().message;
        EXPECT_EQ((*sink)->subject_prefix(), c.prefix);
        EXPECT_EQ((*sink)->subject_filter(), c.prefix + ".*");
        EXPECT_FALSE((*sink)->stats().ready.load());
    }
    bus::NatsConfig config;
    config.streams.max_age = "168";
    auto refused = NatsTelemetrySink::open(config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "unsupported max_age unit '8' in '168' (use h/d/m/s)");
}

}  // namespace
}  // namespace kelm::sinks::nats
