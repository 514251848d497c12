#include "sinks/nats/nats_sink.hpp"

#include <gtest/gtest.h>

#include "sinks/nats/nats_outlet_sink.hpp"

namespace kelm::sinks::nats {
namespace {

using namespace std::chrono_literals;

// A sink on an address nobody answers at, whose shutdown waits little.
Result<std::shared_ptr<NatsTelemetrySink>> unreachable_sink() {
    bus::NatsConfig config;
    config.url = "nats://127.0.0.1:1";
    NatsSinkTiming timing;
    timing.shutdown_wait = 200ms;
    return NatsTelemetrySink::open(config, timing);
}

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

// While the server is away the queue holds what records hold, not only how
// many: 4,096 of 4 MiB each would be 16 GiB. A small record still fits
// where a large one is refused.
TEST(NatsSinkQueue, IsBoundedByTheBytesItHolds) {
    auto sink = unreachable_sink();
    ASSERT_TRUE(sink) << sink.error().message;
    const std::string large(std::size_t{4} << 20, 'x');
    std::size_t sent = 0;
    while (sent < 100 && (*sink)->enqueue("plant.telemetry.m", large) == OutletSend::sent) ++sent;
    // Fifteen fill the queue; the publishing thread may hold one more.
    EXPECT_GE(sent, kSinkQueueBytes / large.size() - 1);
    EXPECT_LE(sent, kSinkQueueBytes / large.size());
    EXPECT_EQ((*sink)->enqueue("plant.telemetry.m", "{}"), OutletSend::sent);
    (*sink)->shutdown();
}

// The status view's entry: the stream's counters and both kinds of drop.
TEST(NatsSinkStatus, ReadsTheStreamCountersAndBothDrops) {
    auto opened = unreachable_sink();
    ASSERT_TRUE(opened) << opened.error().message;
    auto sink = *opened;
    sink->dropped = 2;
    const NatsOutletSink running(sink);
    const auto h = running.status();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->name, "nats");
    EXPECT_EQ(h->published, 0u);
    EXPECT_EQ(h->dropped, 2u);
    EXPECT_FALSE(h->connected);
    EXPECT_EQ(h->backlog, std::nullopt);
    // Over a bare outlet there is no entry.
    EXPECT_EQ(NatsOutletSink::over_outlet(sink)->status(), std::nullopt);
}

}  // namespace
}  // namespace kelm::sinks::nats
